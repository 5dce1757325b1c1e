/*
 * Creates objects from modules found through the registry, and keeps a process-wide table of
 * interface pointers under numeric cookies. CoCreateInstance gets a factory from CoGetClassObject,
 * which reads the module path, loads the module on first use and calls its entry point. The module
 * map and the cookie table are function-local statics, each guarded by its own mutex.
 */
#include "platform/com/runtime.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/path_safety.h"
#include "platform/registry.h"

HRESULT CoInitialize(void*) { return S_OK; }
HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }
void CoUninitialize() {}

namespace {

struct Modules {
  std::mutex mu;
  std::map<std::string, void*> loaded;  // path -> dlopen handle
};

Modules& Mods() {
  static Modules m;
  return m;
}

HRESULT LoadGetClassObject(const std::string& path, DllGetClassObjectFn* fn) {
  Modules& m = Mods();
  std::lock_guard<std::mutex> g(m.mu);
  // The lookup inserts a null handle for a new path, so the failure branches below erase it again
  // and a later call starts afresh.
  void*& h = m.loaded[path];
  if (!h && !brisca::TrustPath(path)) {
    m.loaded.erase(path);
    return E_ACCESSDENIED;
  }
  if (!h) h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    m.loaded.erase(path);
    return CO_E_DLLNOTFOUND;
  }
  *fn = reinterpret_cast<DllGetClassObjectFn>(dlsym(h, "DllGetClassObject"));
  return *fn ? S_OK : CO_E_ERRORINDLL;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void*, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Tests one bit, so CLSCTX_ALL passes too: 0x17 & 0x1 is 1.
  if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::string path;
  const LSTATUS rc =
      brisca::RegGetString(HKEY_CLASSES_ROOT, "CLSID\\" + brisca::GuidToString(rclsid) + "\\InprocServer32", "", path);
  if (rc == ERROR_ACCESS_DENIED) return E_ACCESSDENIED;
  if (rc != ERROR_SUCCESS || path.empty()) return REGDB_E_CLASSNOTREG;
  DllGetClassObjectFn fn = nullptr;
  const HRESULT hr = LoadGetClassObject(path, &fn);
  if (FAILED(hr)) return hr;
  return fn(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  brisca::ComPtr<IClassFactory> cf;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, cf.put_void());
  if (FAILED(hr)) return hr;
  return cf->CreateInstance(pUnkOuter, riid, ppv);
}

namespace {

struct Git {
  std::mutex mu;
  std::map<DWORD, IUnknown*> entries;
  DWORD next = 1;
};

Git& TheGit() {
  static Git g;
  return g;
}

}  // namespace

HRESULT GitRegisterInterface(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) {
  if (!pUnk || !pdwCookie) return E_INVALIDARG;
  *pdwCookie = 0;
  IUnknown* held = nullptr;
  // The reference gained here belongs to the table until GitRevokeInterface releases it.
  const HRESULT hr = pUnk->QueryInterface(riid, reinterpret_cast<void**>(&held));
  if (FAILED(hr)) return hr;
  Git& g = TheGit();
  std::lock_guard<std::mutex> lock(g.mu);
  // Skips 0 and cookies still in use, which matters once next has wrapped around.
  DWORD c = g.next;
  while (c == 0 || g.entries.count(c)) ++c;
  g.next = c + 1;
  g.entries[c] = held;
  *pdwCookie = c;
  return S_OK;
}

HRESULT GitRevokeInterface(DWORD dwCookie) {
  IUnknown* held = nullptr;
  {
    Git& g = TheGit();
    std::lock_guard<std::mutex> lock(g.mu);
    auto it = g.entries.find(dwCookie);
    if (it == g.entries.end()) return E_INVALIDARG;
    held = it->second;
    g.entries.erase(it);
  }
  // Released outside the lock: a final Release may run a destructor that calls back into this
  // table, and the mutex is not recursive.
  held->Release();
  return S_OK;
}

HRESULT GitGetInterface(DWORD dwCookie, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  brisca::ComPtr<IUnknown> held;
  {
    Git& g = TheGit();
    std::lock_guard<std::mutex> lock(g.mu);
    auto it = g.entries.find(dwCookie);
    if (it == g.entries.end()) return E_INVALIDARG;
    // Takes its own reference under the lock, so a concurrent revoke cannot destroy the object
    // before the QueryInterface below.
    held = brisca::ComPtr<IUnknown>(it->second);
  }
  return held->QueryInterface(riid, ppv);
}
