/*
 * Hashes a name, byte by byte, to a value below 0x10000000; null and empty names give 0.
 */
#include "p2p/session/mv_node_records.h"

uint32_t mvNameHash(const char* name) {
  uint32_t h = 0;
  for (const char* p = name; p != nullptr && *p != 0; ++p) {
    const auto c = static_cast<int32_t>(static_cast<signed char>(*p));
    h = (h << 4) + static_cast<uint32_t>(13 * c);
    // Once a top bit is set the sum restarts at 0, so the characters before that point no longer
    // affect the result.
    if ((h & 0xF0000000u) != 0) h = 0;
  }
  return h;
}
