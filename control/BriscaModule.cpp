/*
 * Counts the locks that hold the module and provides the one class factory, which passes creation
 * on to CBriscaCtrl. LockServer and the module functions share a single atomic counter.
 */
#include "control/BriscaModule.h"

#include <atomic>

#include "control/BriscaCtrl.h"

namespace brisca {
namespace {

// Atomic because locks may be taken and dropped on different threads; each ModuleLock needs one
// matching ModuleUnlock.
std::atomic<long> g_lockCount{0};

class CBriscaClassFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // A process-wide object: references do not keep it alive, LockServer keeps the module.
  ULONG AddRef() override { return 2; }
  // Never reaches 0 and deletes nothing, as the factory is a static object.
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
    return CBriscaCtrl::CreateInstance(pUnkOuter, riid, ppv);
  }
  HRESULT LockServer(BOOL fLock) override {
    if (fLock)
      ModuleLock();
    else
      ModuleUnlock();
    return S_OK;
  }
};

}  // namespace

void ModuleLock() { ++g_lockCount; }
void ModuleUnlock() { --g_lockCount; }
long ModuleLockCount() { return g_lockCount.load(); }

IClassFactory* BriscaClassFactory() {
  // Built on the first call; callers get a borrowed pointer they must not delete.
  static CBriscaClassFactory factory;
  return &factory;
}

}  // namespace brisca
