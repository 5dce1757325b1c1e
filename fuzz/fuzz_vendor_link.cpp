// The link-packet reader over any byte stream in any chunking: items stay inside their packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "control/streams/VendorLinkReader.h"
#include "control/streams/VendorProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: buffer size; second: the seed of the chunk sizes.
  const size_t bufferSize = 16 + static_cast<size_t>(data[0]) * 64;
  uint32_t seed = data[1];
  data += 2;
  size -= 2;

  CVendorLinkReader reader(bufferSize);
  size_t at = 0;
  while (at < size && !reader.Failed()) {
    seed = seed * 1103515245u + 12345u;
    const size_t chunk = 1 + (seed >> 16) % 97;
    at += reader.Feed(data + at, chunk < size - at ? chunk : size - at);
    VnlLinkItem item;
    while (reader.Next(item)) {
      switch (item.kind) {
        case VnlLinkItemKind::kMessage: {
          if (item.text.size() != static_cast<size_t>(item.bodyLength)) std::abort();
          if (item.text.size() > bufferSize - 8) std::abort();
          // A message is empty or XML text after blanks.
          const size_t first = item.text.find_first_not_of(" \t\r\n");
          if (!item.text.empty() && (first == std::string_view::npos || item.text[first] != '<')) std::abort();
          break;
        }
        case VnlLinkItemKind::kMediaFrame: {
          if (item.bodyLength < 16 || item.dataLength > static_cast<uint32_t>(item.bodyLength) - 16) std::abort();
          volatile uint8_t sink = 0;
          for (uint32_t i = 0; i < item.dataLength; ++i) sink = sink ^ item.data[i];
          break;
        }
        case VnlLinkItemKind::kBadFrame:
          if (item.bodyLength >= 16 && item.dataLength <= static_cast<uint32_t>(item.bodyLength) - 16) std::abort();
          break;
        case VnlLinkItemKind::kSkipped:
          if (item.skipped == 0) std::abort();
          break;
        case VnlLinkItemKind::kProtocolError:
          // A length the buffer cannot hold, or a body that begins as neither kind.
          if (item.badBodyStart ? item.bodyLength <= 0
                                : item.bodyLength >= 0 && static_cast<size_t>(item.bodyLength) <= bufferSize - 8)
            std::abort();
          break;
      }
    }
    if (reader.Pending() > bufferSize) std::abort();
  }
  return 0;
}
