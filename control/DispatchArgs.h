// Reads the positional arguments of an IDispatch::Invoke call.
#pragma once
#include <vector>

#include "platform/com/variant.h"

namespace brisca {

class DispatchArgs {
 public:
  explicit DispatchArgs(const DISPPARAMS* params) : params_(params) {}

  // DISP_E_BADPARAMCOUNT unless exactly n positional arguments came; named ones are refused.
  HRESULT Expect(UINT n) const;

  // Argument i in declaration order. On failure *argErr names the argument.
  HRESULT Long(UINT i, LONG* out, UINT* argErr) const;
  HRESULT UShort(UINT i, USHORT* out, UINT* argErr) const;
  // The text stays valid for the life of this object.
  HRESULT Text(UINT i, BSTR* out, UINT* argErr);
  // VT_BYREF|VT_UI1 (also VT_BYREF of any 1-byte type), or VT_EMPTY/VT_NULL for null.
  HRESULT Bytes(UINT i, BYTE** out, UINT* argErr) const;
  // VT_BYREF|VT_I4, or VT_EMPTY/VT_NULL for null.
  HRESULT LongRef(UINT i, LONG** out, UINT* argErr) const;
  // A list of LONGs: a by-reference scalar is a list of one (*count 1), null a list of none.
  HRESULT LongList(UINT i, LONG** out, LONG* count, UINT* argErr) const;

 private:
  const VARIANT& At(UINT i) const { return params_->rgvarg[params_->cArgs - 1 - i]; }
  UINT Position(UINT i) const { return params_->cArgs - 1 - i; }

  const DISPPARAMS* params_;
  std::vector<BSTR> converted_;

 public:
  ~DispatchArgs();
  DispatchArgs(const DispatchArgs&) = delete;
  DispatchArgs& operator=(const DispatchArgs&) = delete;
};

}  // namespace brisca
