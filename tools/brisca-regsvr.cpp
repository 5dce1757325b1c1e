// Registers (or with -u unregisters) an in-process server module in the registry store.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "platform/com/classfactory.h"
#include "platform/registry.h"

// Loads the module into this process and calls the entry point it exports, so the module does its
// own registration. Returns 2 for bad usage and 1 if loading, lookup or the call fails.
int main(int argc, char** argv) {
  bool unregister = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    // The flag may stand before or after the path. A second path clears the first and ends the
    // loop, which leads to the usage message.
    if (std::strcmp(argv[i], "-u") == 0)
      unregister = true;
    else if (!path)
      path = argv[i];
    else
      path = nullptr, i = argc;
  }
  if (!path) {
    std::fprintf(stderr, "usage: brisca-regsvr [-u] MODULE\n");
    return 2;
  }
  // RTLD_NOW makes unresolved functions fail here, before any registration code is called.
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "brisca-regsvr: cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto fn = reinterpret_cast<DllRegisterServerFn>(dlsym(module, entry));
  if (!fn) {
    std::fprintf(stderr, "brisca-regsvr: %s has no %s\n", path, entry);
    return 1;
  }
  const HRESULT hr = fn();
  if (FAILED(hr)) {
    std::fprintf(stderr, "brisca-regsvr: %s failed: 0x%08X\n", entry, static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("brisca-regsvr: %s succeeded (%s)\n", entry, brisca::RegStorePath().c_str());
  return 0;
}
