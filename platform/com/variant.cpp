/*
 * Clears, copies and converts tagged values. A VARIANT owns its string or interface reference:
 * copying duplicates the string or adds a reference, clearing gives it up. Conversion reads the
 * source into a 64-bit integer, checks it against the target type's range and builds the result
 * aside. The destination is cleared only after that succeeds, so a failed call leaves it
 * unchanged.
 */
#include "platform/com/variant.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com/dispatch.h"

// Overwrites without releasing, so it is only for a VARIANT that owns nothing. Zero also means
// VT_EMPTY.
void VariantInit(VARIANT* v) { std::memset(v, 0, sizeof *v); }

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  // Matches the exact tag, so by-reference values reach the default case and what they point at is
  // left alone.
  switch (v->vt) {
    case VT_BSTR:
      SysFreeString(v->bstrVal);
      break;
    case VT_UNKNOWN:
      if (v->punkVal) v->punkVal->Release();
      break;
    case VT_DISPATCH:
      if (v->pdispVal) v->pdispVal->Release();
      break;
    default:
      break;
  }
  // Back to VT_EMPTY, so clearing twice does not free twice.
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (dst == src) return S_OK;
  // Starts as a bitwise copy; the branches below then give it a string or reference of its own. A
  // by-reference value keeps pointing at the same storage as src.
  VARIANT tmp = *src;
  if (src->vt == VT_BSTR && src->bstrVal) {
    tmp.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    if (!tmp.bstrVal) return E_OUTOFMEMORY;
  } else if (src->vt == VT_UNKNOWN && src->punkVal) {
    src->punkVal->AddRef();
  } else if (src->vt == VT_DISPATCH && src->pdispVal) {
    src->pdispVal->AddRef();
  }
  VariantClear(dst);
  *dst = tmp;
  return S_OK;
}

namespace {

// Reads any integer-like value (direct or by reference) into a 64-bit integer.
bool ReadInteger(const VARIANT& v, LONGLONG& out) {
  // Splits the tag: 0x4003 becomes VT_I4 read through the pointer.
  const VARTYPE base = v.vt & ~VT_BYREF;
  const bool ref = (v.vt & VT_BYREF) != 0;
  if (ref && !v.byref) return false;
  switch (base) {
    // The cast makes byte 0xFF read as -1 even where plain char is unsigned.
    case VT_I1: out = ref ? *static_cast<const signed char*>(v.byref) : static_cast<signed char>(v.cVal); return true;
    case VT_UI1: out = ref ? *static_cast<const BYTE*>(v.byref) : v.bVal; return true;
    case VT_I2: out = ref ? *static_cast<const SHORT*>(v.byref) : v.iVal; return true;
    case VT_UI2: out = ref ? *static_cast<const USHORT*>(v.byref) : v.uiVal; return true;
    // COM's true is -1, so a true value converts to the text "-1".
    case VT_BOOL: out = ref ? *static_cast<const VARIANT_BOOL*>(v.byref) : v.boolVal; return true;
    case VT_I4:
    case VT_INT: out = ref ? *static_cast<const LONG*>(v.byref) : v.lVal; return true;
    case VT_UI4:
    case VT_UINT: out = ref ? *static_cast<const ULONG*>(v.byref) : v.ulVal; return true;
    case VT_I8: out = ref ? *static_cast<const LONGLONG*>(v.byref) : v.llVal; return true;
    case VT_UI8: out = static_cast<LONGLONG>(ref ? *static_cast<const ULONGLONG*>(v.byref) : v.ullVal); return true;
    case VT_BSTR: {
      const std::string s = brisca::BstrToUtf8(ref ? *static_cast<BSTR const*>(v.byref) : v.bstrVal);
      if (s.empty()) return false;
      // strtoll reports overflow through errno but never clears it, so an old error would look
      // like a new one.
      errno = 0;
      char* end = nullptr;
      const long long x = std::strtoll(s.c_str(), &end, 10);
      // Rejects trailing characters: "12" gives 12, "12a" fails.
      if (errno != 0 || *end != '\0') return false;
      out = x;
      return true;
    }
    default:
      return false;
  }
}

bool Fits(LONGLONG x, LONGLONG lo, LONGLONG hi) { return x >= lo && x <= hi; }

}  // namespace

HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, uint16_t, VARTYPE vt) {
  if (!dst || !src) return E_INVALIDARG;
  // Also serves types that ReadInteger cannot read, such as VT_DISPATCH.
  if (src->vt == vt) return VariantCopy(dst, src);
  VARIANT out;
  VariantInit(&out);
  out.vt = vt;
  if (vt == VT_BSTR) {
    LONGLONG x = 0;
    if (!ReadInteger(*src, x)) return DISP_E_TYPEMISMATCH;
    out.bstrVal = brisca::BstrFromUtf8(std::to_string(x));
    if (!out.bstrVal) return E_OUTOFMEMORY;
  } else {
    LONGLONG x = 0;
    if (!ReadInteger(*src, x)) return DISP_E_TYPEMISMATCH;
    switch (vt) {
      case VT_I1: if (!Fits(x, -128, 127)) return DISP_E_OVERFLOW; out.cVal = static_cast<char>(x); break;
      // For example, 300 or -1 does not fit 0..255 and gives DISP_E_OVERFLOW.
      case VT_UI1: if (!Fits(x, 0, 255)) return DISP_E_OVERFLOW; out.bVal = static_cast<BYTE>(x); break;
      case VT_I2: if (!Fits(x, SHRT_MIN, SHRT_MAX)) return DISP_E_OVERFLOW; out.iVal = static_cast<SHORT>(x); break;
      case VT_UI2: if (!Fits(x, 0, USHRT_MAX)) return DISP_E_OVERFLOW; out.uiVal = static_cast<USHORT>(x); break;
      // Every non-zero number becomes -1: "5" gives -1, "0" gives 0.
      case VT_BOOL: out.boolVal = x ? -1 : 0; break;
      case VT_I4:
      case VT_INT: if (!Fits(x, INT32_MIN, INT32_MAX)) return DISP_E_OVERFLOW; out.lVal = static_cast<LONG>(x); break;
      case VT_UI4:
      case VT_UINT: if (!Fits(x, 0, UINT32_MAX)) return DISP_E_OVERFLOW; out.ulVal = static_cast<ULONG>(x); break;
      case VT_I8: out.llVal = x; break;
      case VT_UI8: out.ullVal = static_cast<ULONGLONG>(x); break;
      // Reached only when the source was readable; otherwise the type mismatch above is returned
      // first.
      default: return DISP_E_BADVARTYPE;
    }
  }
  // The value was already read, so src and dst may be the same VARIANT.
  VariantClear(dst);
  *dst = out;
  return S_OK;
}
