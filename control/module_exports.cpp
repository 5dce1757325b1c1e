// The exports of the loadable module.
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <cstring>
#include <type_traits>

#include "control/BriscaModule.h"
#include "control/Registration.h"
#include "control/include/brisca/BriscaCtrl_i.h"
#include "control/include/brisca/BriscaSettings.h"
#include "control/util/P2PServerAccount.h"
#include "p2p/transport/mv_globals.h"

// C linkage keeps the names unmangled, and default visibility lets dlsym find them even in a build
// that hides symbols.
#define BRISCA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// The P2P engine's process-wide objects live as long as the module is loaded.
CMVGlobals g_engineGlobals;

// Asks the loader which file contains this very function, which gives the module's path and not
// that of the host program. If realpath fails, the loader's own spelling is used; an empty result
// makes registration fail.
std::string ModulePath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&ModulePath), &info) || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  return realpath(info.dli_fname, resolved) ? std::string(resolved) : std::string(info.dli_fname);
}
}  // namespace

BRISCA_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != CLSID_BriscaCtrl) return CLASS_E_CLASSNOTAVAILABLE;
  return brisca::BriscaClassFactory()->QueryInterface(riid, ppv);
}

// S_FALSE keeps the module loaded while the lock count is above zero.
BRISCA_EXPORT HRESULT DllCanUnloadNow() { return brisca::ModuleLockCount() == 0 ? S_OK : S_FALSE; }

BRISCA_EXPORT HRESULT DllRegisterServer() {
  const std::string path = ModulePath();
  if (path.empty()) return E_UNEXPECTED;
  return brisca::RegisterBriscaServer(path);
}

BRISCA_EXPORT HRESULT DllUnregisterServer() { return brisca::UnregisterBriscaServer(); }

BRISCA_EXPORT HRESULT BriscaSetP2PServerAccount(const char* user, const char* password) {
  // Stops the build if the signature drifts from the type to which hosts cast the dlsym result.
  static_assert(std::is_same_v<decltype(&BriscaSetP2PServerAccount), BriscaSetP2PServerAccountFn>);
  brisca::P2PServerAccount account{user ? user : "", password ? password : ""};
  brisca::SetP2PServerAccount(account);
  // Wipes this local copy only. A plain memset just before destruction could be optimized away.
  explicit_bzero(account.password.data(), account.password.size());
  return S_OK;
}
