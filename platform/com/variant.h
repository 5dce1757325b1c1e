// The VARIANT and DISPPARAMS subset that dispatch calls use.
#pragma once
#include <brisca/com/bstr.h>
#include <brisca/com/unknown.h>

// Defines the tagged value and the argument block that dispatch calls carry, with helpers to
// initialise, clear, copy and convert values. The vt tag tells which union member is valid, so the
// two must be set together. brisca::Variant adds ownership to the plain struct by clearing it on
// destruction.
struct IDispatch;

using VARTYPE = uint16_t;
enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  // A flag joined to a base type: VT_BYREF | VT_I4 is 0x4003, and the union then holds a pointer
  // to the value.
  VT_BYREF = 0x4000,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    SHORT iVal;
    USHORT uiVal;
    BYTE bVal;
    char cVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    int32_t intVal;
    uint32_t uintVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    BYTE* pbVal;
    LONG* plVal;
    BSTR* pbstrVal;
    VARIANT* pvarVal;
    void* byref;
  };
};
// Four 2-byte words plus an 8-byte union; separately built modules exchange this struct, so its
// layout must not change.
static_assert(sizeof(VARIANT) == 16);
using VARIANTARG = VARIANT;

struct DISPPARAMS {
  // For a call f(a, b), rgvarg[0] is b and rgvarg[1] is a.
  VARIANTARG* rgvarg;  // arguments in reverse order
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT(*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

constexpr WORD DISPATCH_METHOD = 1;
constexpr WORD DISPATCH_PROPERTYGET = 2;
constexpr WORD DISPATCH_PROPERTYPUT = 4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 8;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);
// Converts scalar values between the integer types and VT_BSTR; by-reference values are read through.
HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, uint16_t flags, VARTYPE vt);

namespace brisca {
// Owns one VARIANT.
struct Variant : VARIANT {
  Variant() { VariantInit(this); }
  ~Variant() { VariantClear(this); }
  // A memberwise copy would give one string or interface pointer two owners, and both destructors
  // would clear it.
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  // Overwrites without clearing, so v must not own anything at this point.
  static void I4(VARIANT& v, LONG x) {
    v.vt = VT_I4;
    v.lVal = x;
  }
};
}  // namespace brisca
