// What registering the module writes to HKEY_CLASSES_ROOT, and what unregistering removes.
#pragma once
#include <string>

#include "platform/wintypes.h"

namespace brisca {

// OLEMISC of the control: set client site first, invisible at run time, activate when visible,
// inside-out, cannot link inside, recompose on resize.
inline constexpr uint32_t kBriscaOleMisc = 0x20591;

HRESULT RegisterBriscaServer(const std::string& modulePath);
HRESULT UnregisterBriscaServer();

}  // namespace brisca
