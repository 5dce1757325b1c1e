// The registry store file: any file content is read without fault, and a store that was read
// is written and read back to the same content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry.h"

namespace {

std::string g_path;

void WriteStore(const std::string& text) {
  FILE* f = std::fopen(g_path.c_str(), "wb");
  if (!f) std::abort();
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/brisca-fuzz-registry-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  g_path = std::string(dir) + "/registry";
  setenv("BRISCA_REGISTRY", g_path.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteStore(std::string(reinterpret_cast<const char*>(data), size));
  const std::string first = brisca::RegDump();
  std::string value;
  brisca::RegGetString(HKEY_LOCAL_MACHINE, "Software\\Brisca", "VendorId", value);
  if (first.empty()) return 0;
  WriteStore("# brisca registry store\n" + first);
  if (brisca::RegDump() != first) std::abort();
  return 0;
}
