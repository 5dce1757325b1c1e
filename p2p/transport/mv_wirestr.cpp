/*
 * Packs and unpacks length-prefixed strings. Both directions work out the item's size in 64 bits,
 * so a length close to the u32 limit cannot wrap round and pass the comparison with the space at
 * hand.
 */
#include "p2p/transport/mv_wirestr.h"

#include <cstring>

namespace {
uint64_t Padded(uint64_t n) { return (n + 3u) & ~uint64_t{3}; }
}  // namespace

uint32_t mvWireStrPack(uint8_t* out, uint32_t room, const char* text) {
  if (out == nullptr || text == nullptr) return 0;
  const uint64_t n = std::strlen(text) + 1;
  // "abc" gives n = 4 and 8 bytes in total; "abcd" gives n = 5 and 12.
  const uint64_t total = 4 + Padded(n);
  if (total > room) return 0;
  out[0] = static_cast<uint8_t>(n >> 24);
  out[1] = static_cast<uint8_t>(n >> 16);
  out[2] = static_cast<uint8_t>(n >> 8);
  out[3] = static_cast<uint8_t>(n);
  std::memcpy(out + 4, text, n);
  std::memset(out + 4 + n, 0, total - 4 - n);
  return static_cast<uint32_t>(total);
}

const char* mvWireStrUnpack(const uint8_t* in, uint32_t avail, uint32_t* consumed) {
  if (in == nullptr || avail < 4) return nullptr;
  const uint32_t n = (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
  if (n == 0) return nullptr;
  const uint64_t total = 4 + Padded(n);
  if (total > avail) return nullptr;
  // The result is used as a C string, so its end must lie inside the item.
  if (std::memchr(in + 4, 0, n) == nullptr) return nullptr;
  if (consumed != nullptr) *consumed = static_cast<uint32_t>(total);
  return reinterpret_cast<const char*>(in + 4);
}
