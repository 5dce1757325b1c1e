// A module that leaves a mark when it is loaded, as a planted one would: it appends
// "EVIL MODULE LOADED" to the file named by BRISCA_TEST_MODULE_MARK.
#include <cstdio>
#include <cstdlib>

#include "platform/wintypes.h"

namespace {
__attribute__((constructor)) void Mark() {
  const char* path = std::getenv("BRISCA_TEST_MODULE_MARK");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fputs("EVIL MODULE LOADED\n", f);
    std::fclose(f);
  }
}
}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const void*, const void*, void** ppv) {
  if (ppv) *ppv = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}
