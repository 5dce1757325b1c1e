// Wire strings inside peer and group messages.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "p2p/transport/mv_wirestr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  const auto avail = static_cast<uint32_t>(size);
  uint32_t off = 0;
  while (off < avail) {
    uint32_t used = 0;
    const char* text = mvWireStrUnpack(data + off, avail - off, &used);
    if (text == nullptr) break;
    if (used < 8 || used % 4 != 0 || used > avail - off) __builtin_trap();
    // What was read packs back into the same number of bytes or fewer.
    auto out = std::make_unique<uint8_t[]>(used);
    const uint32_t packed = mvWireStrPack(out.get(), used, text);
    if (packed == 0 || packed > used || std::strcmp(reinterpret_cast<const char*>(out.get() + 4), text) != 0) {
      __builtin_trap();
    }
    off += used;
  }
  return 0;
}
