// Address texts from peers and the server.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "p2p/transport/mv_addr.h"

// Parses the input up to its first NUL as an address and traps unless an accepted one formats and
// parses back identically.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  MV_ADDR a;
  if (mvStrToAddr(text.c_str(), &a) != 1) return 0;
  char buf[64];
  if (mvAddrToStr(&a, buf, sizeof buf) != 1) __builtin_trap();
  MV_ADDR back;
  // Compares whole structs, so the parser must set every byte of MV_ADDR.
  if (mvStrToAddr(buf, &back) != 1 || std::memcmp(&a, &back, sizeof a) != 0) __builtin_trap();
  char display[64];
  if (mvAddrToDisplay(&a, display, sizeof display) != 1) __builtin_trap();
  mvAddrType(&a);
  return 0;
}
