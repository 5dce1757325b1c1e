// Process-wide settings that a host gives the loaded module through its exports (dlsym).
#pragma once
#include <brisca/wintypes.h>

// BriscaSetP2PServerAccount(user, password): the account under which P2P streams started from
// now on log in to the P2P server. Kept in memory only and never logged; null texts count as
// empty. S_OK.
inline constexpr const char* kBriscaSetP2PServerAccountExport = "BriscaSetP2PServerAccount";
using BriscaSetP2PServerAccountFn = HRESULT (*)(const char* user, const char* password);
