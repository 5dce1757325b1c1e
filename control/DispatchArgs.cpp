/*
 * Unpacks the VARIANTs of an Invoke call into plain C++ values. Expect has to succeed first,
 * because At indexes rgvarg without a bounds check. Numbers are coerced through VariantChangeType,
 * while pointer arguments must already have a matching by-reference type and are handed on
 * uncopied. Text that had to be converted is kept in converted_ until the object is destroyed.
 */
#include "control/DispatchArgs.h"

namespace brisca {

DispatchArgs::~DispatchArgs() {
  for (BSTR b : converted_) SysFreeString(b);
}

HRESULT DispatchArgs::Expect(UINT n) const {
  if (!params_) return n == 0 ? S_OK : DISP_E_BADPARAMCOUNT;
  if (params_->cNamedArgs) return DISP_E_PARAMNOTFOUND;
  if (params_->cArgs != n || (n && !params_->rgvarg)) return DISP_E_BADPARAMCOUNT;
  return S_OK;
}

HRESULT DispatchArgs::Long(UINT i, LONG* out, UINT* argErr) const {
  Variant v;
  const HRESULT hr = VariantChangeType(&v, &At(i), 0, VT_I4);
  if (FAILED(hr)) {
    // Reports the index within rgvarg, which runs backwards: of 3 arguments, argument 0 is
    // reported as 2.
    if (argErr) *argErr = Position(i);
    return hr;
  }
  *out = v.lVal;
  return S_OK;
}

HRESULT DispatchArgs::UShort(UINT i, USHORT* out, UINT* argErr) const {
  Variant v;
  const HRESULT hr = VariantChangeType(&v, &At(i), 0, VT_UI2);
  if (FAILED(hr)) {
    if (argErr) *argErr = Position(i);
    return hr;
  }
  *out = v.uiVal;
  return S_OK;
}

HRESULT DispatchArgs::Text(UINT i, BSTR* out, UINT* argErr) {
  const VARIANT& a = At(i);
  // A BSTR that is already there is lent from the caller's variant, so the destructor must not
  // free it.
  if (a.vt == VT_BSTR) {
    *out = a.bstrVal;
    return S_OK;
  }
  if (a.vt == (VT_BSTR | VT_BYREF)) {
    *out = a.pbstrVal ? *a.pbstrVal : nullptr;
    return S_OK;
  }
  if (a.vt == VT_EMPTY || a.vt == VT_NULL) {
    *out = nullptr;
    return S_OK;
  }
  Variant v;
  const HRESULT hr = VariantChangeType(&v, &a, 0, VT_BSTR);
  if (FAILED(hr)) {
    if (argErr) *argErr = Position(i);
    return hr;
  }
  // The push comes before the type is cleared, so that v still holds the string if the vector
  // throws.
  converted_.push_back(v.bstrVal);
  v.vt = VT_EMPTY;  // ownership moved to converted_
  *out = converted_.back();
  return S_OK;
}

HRESULT DispatchArgs::Bytes(UINT i, BYTE** out, UINT* argErr) const {
  const VARIANT& a = At(i);
  if (a.vt == VT_EMPTY || a.vt == VT_NULL) {
    *out = nullptr;
    return S_OK;
  }
  if (a.vt == (VT_UI1 | VT_BYREF) || a.vt == (VT_I1 | VT_BYREF)) {
    *out = a.pbVal;
    return S_OK;
  }
  if (argErr) *argErr = Position(i);
  return DISP_E_TYPEMISMATCH;
}

HRESULT DispatchArgs::LongRef(UINT i, LONG** out, UINT* argErr) const {
  const VARIANT& a = At(i);
  if (a.vt == VT_EMPTY || a.vt == VT_NULL) {
    *out = nullptr;
    return S_OK;
  }
  if (a.vt == (VT_I4 | VT_BYREF) || a.vt == (VT_INT | VT_BYREF)) {
    *out = a.plVal;
    return S_OK;
  }
  if (argErr) *argErr = Position(i);
  return DISP_E_TYPEMISMATCH;
}

HRESULT DispatchArgs::LongList(UINT i, LONG** out, LONG* count, UINT* argErr) const {
  // A count of 0 stands for null as well as for failure; only the returned code tells them apart.
  const HRESULT hr = LongRef(i, out, argErr);
  *count = SUCCEEDED(hr) && *out ? 1 : 0;
  return hr;
}

}  // namespace brisca
