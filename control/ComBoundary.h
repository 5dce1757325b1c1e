// The guard every COM method of the control runs its body in: no C++ exception leaves a method.
// A failed allocation answers E_OUTOFMEMORY, any other exception E_FAIL.
#pragma once
#include <new>

#include "platform/wintypes.h"

namespace brisca {

template <class Body>
HRESULT ComBoundary(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace brisca
