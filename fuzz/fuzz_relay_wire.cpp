// What a node sends brisca-p2p-relay: an HTTP request head with its cookie line, and a stream
// of tunnel frames. Every frame read is built again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tools/p2p_relay_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  uint32_t id = 0, secret = 0;
  brisca::RelayCookie(bytes, &id, &secret);
  size_t pos = 0, used = 0;
  brisca::RelayFrame f;
  while (brisca::RelayNextFrame(bytes.substr(pos), &f, &used)) {
    if (used != brisca::kRelayFrameHead + f.payload.size() || used > size - pos) std::abort();
    std::string again;
    brisca::RelayAppendFrame(again, f.type, f.addr, reinterpret_cast<const uint8_t*>(f.payload.data()),
                             static_cast<uint16_t>(f.payload.size()));
    // Byte 3 is not read: it is built as 0.
    if (again.size() != used || std::memcmp(again.data(), data + pos, 3) != 0 ||
        std::memcmp(again.data() + 4, data + pos + 4, used - 4) != 0)
      std::abort();
    pos += used;
  }
  return 0;
}
