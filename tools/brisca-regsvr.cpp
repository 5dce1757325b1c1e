// Registers (or with -u unregisters) an in-process server module in the registry store.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "platform/com/classfactory.h"
#include "platform/registry.h"
#include "tools/tool_options.h"

namespace {

// Loads the module into this process and calls its own DllRegisterServer or DllUnregisterServer,
// so what is registered is decided by the module and not here. A failed load, a missing entry
// point and a failing HRESULT each end with a message on stderr and status 1.
constexpr char kTool[] = "brisca-regsvr";
const char kUsage[] =
    "usage: brisca-regsvr [-u] MODULE\n"
    "  registers the in-process server MODULE (e.g. libbrisca.so) in the registry store\n"
    "  ($BRISCA_REGISTRY when set)\n"
    "  -u          unregister it instead\n"
    "  -h, --help  this text\n";

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  bool unregister = false;
  const int status = brisca::tools::ParseOptions(argc, argv, "uh", kOptions, kTool, kUsage, [&](int c, const char*) {
    unregister = c == 'u';
    return unregister;
  });
  if (status >= 0) return status;
  if (argc - optind != 1) {
    std::fprintf(stderr, "%s: give exactly one MODULE\n", kTool);
    return brisca::tools::UsageError(kTool);
  }
  const char* path = argv[optind];
  // RTLD_NOW makes unresolved functions fail here, with a dlerror text, rather than during the
  // call below. A MODULE without a slash is looked up on the loader's search path, so a file in
  // the current directory needs a form like ./libbrisca.so.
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
  // FAILED is true only for negative values, so S_FALSE (1) still counts as success.
  if (FAILED(hr)) {
    std::fprintf(stderr, "brisca-regsvr: %s failed: 0x%08X\n", entry, static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("brisca-regsvr: %s succeeded (%s)\n", entry, brisca::RegStorePath().c_str());
  return 0;
}
