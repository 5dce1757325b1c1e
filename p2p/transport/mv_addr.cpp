/*
 * Classifies, orders and converts engine addresses between binary and text. The IP words stay in
 * network order in memory and are swapped when they are treated as numbers, while the ports are
 * used as stored. mvAddrToStr and mvStrToAddr carry all six fields both ways; mvAddrToDisplay
 * leaves out port2 for IPv4 and IPv6 and falls back to mvAddrToStr for an address of neither kind.
 */
#include "p2p/transport/mv_addr.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kFieldMax = 64;  // a field this long ends the reading

// strtoul as a 32-bit unsigned long behaves: out-of-range values clamp.
uint32_t ParseU32(const char* s, int base) {
  // strtoull sets errno only on failure, so an old ERANGE would otherwise clamp a good value.
  errno = 0;
  const unsigned long long v = std::strtoull(s, nullptr, base);
  if (errno == ERANGE) return UINT32_MAX;
  const char* p = s;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  // strtoull negates a signed number modulo 2^64, so the sign must be read from the text. "-1" has
  // magnitude 1 and gives 0xFFFFFFFF; hexadecimal "-100000000" has magnitude 2^32 and clamps.
  if (*p == '-') {
    const unsigned long long magnitude = 0ull - v;
    return magnitude > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
  }
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// atoi with a 32-bit int that clamps, cut to 16 bits.
uint16_t ParseU16(const char* s) {
  errno = 0;
  long long v = std::strtoll(s, nullptr, 10);
  // Clamping comes before the cut to 16 bits: "70000" gives 4464, while "99999999999" becomes
  // INT_MAX first and gives 65535.
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return static_cast<uint16_t>(static_cast<int32_t>(v));
}

// snprintf returns the length it wanted without the terminator, so 15 characters need a size of
// 16; a negative error code fails too.
bool Fits(int n, uint64_t size) { return n >= 1 && static_cast<uint64_t>(n) + 1 <= size; }

}  // namespace

uint32_t mvAddrType(const MV_ADDR* addr) {
  if (addr->ip[0] != 0) return addr->ip[3] != 0 ? MV_ADDR_IPV6 : MV_ADDR_NONE;
  // A zero last word gives MV_ADDR_NONE whatever the other words hold.
  if (addr->ip[3] == 0) return MV_ADDR_NONE;
  const auto* b = reinterpret_cast<const uint8_t*>(&addr->ip[3]);
  return b[0] == 0 && b[1] == 0 ? MV_ADDR_IPV6 : MV_ADDR_IPV4;
}

int32_t mvAddrCompare(const MV_ADDR* a, const MV_ADDR* b) {
  for (int i = 3; i >= 0; --i) {
    const uint32_t x = ntohl(a->ip[i]);
    const uint32_t y = ntohl(b->ip[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // port2 takes no part, so addresses that differ only there compare equal.
  if (a->port != b->port) return a->port < b->port ? -1 : 1;
  return 0;
}

uint32_t mvAddrToStr(const MV_ADDR* addr, char* out, int32_t size) {
  if (addr == nullptr || out == nullptr || size <= 0) return 0;
  const int n = std::snprintf(out, static_cast<size_t>(size), "%x:%x:%x:%x:%u:%u", ntohl(addr->ip[0]),
                              ntohl(addr->ip[1]), ntohl(addr->ip[2]), ntohl(addr->ip[3]),
                              static_cast<unsigned>(addr->port), static_cast<unsigned>(addr->port2));
  return Fits(n, static_cast<uint64_t>(size)) ? 1 : 0;
}

uint32_t mvStrToAddr(const char* text, MV_ADDR* addr) {
  if (text == nullptr || addr == nullptr) return 0;
  std::memset(addr, 0, sizeof *addr);
  const char* p = text;
  int fields = 0;
  while (fields < 6) {
    const char* stop = std::strchr(p, ':');
    const size_t len = stop != nullptr ? static_cast<size_t>(stop - p) : std::strlen(p);
    // Leaving here keeps fields below six, which leads to the clearing failure path.
    if (len >= kFieldMax) break;
    char field[kFieldMax];
    std::memcpy(field, p, len);
    field[len] = 0;
    switch (fields) {
      case 0:
      case 1:
      case 2:
        addr->ip[fields] = htonl(ParseU32(field, 16));
        break;
      case 3:
        if (std::strchr(field, '.') != nullptr) {
          in_addr v4{};
          if (inet_pton(AF_INET, field, &v4) != 1) {
            std::memset(addr, 0, sizeof *addr);
            return 0;
          }
          // inet_pton already yields network order, so no htonl here.
          addr->ip[3] = v4.s_addr;
        } else {
          addr->ip[3] = htonl(ParseU32(field, 16));
        }
        break;
      case 4:
        addr->port = ParseU16(field);
        break;
      default:
        addr->port2 = ParseU16(field);
        break;
    }
    ++fields;
    if (stop == nullptr) break;
    p = stop + 1;
  }
  if (fields == 6) return 1;
  std::memset(addr, 0, sizeof *addr);
  return 0;
}

uint32_t mvAddrToDisplay(const MV_ADDR* addr, char* out, uint32_t size) {
  if (addr == nullptr || out == nullptr || size == 0) return 0;
  int n = -1;
  switch (mvAddrType(addr)) {
    case MV_ADDR_IPV4: {
      const auto* b = reinterpret_cast<const uint8_t*>(&addr->ip[3]);
      n = std::snprintf(out, size, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], static_cast<unsigned>(addr->port));
      break;
    }
    case MV_ADDR_IPV6: {
      uint16_t g[8];
      std::memcpy(g, addr->ip, sizeof g);
      n = std::snprintf(out, size, "[%x:%x:%x:%x:%x:%x:%x:%x]:%u", ntohs(g[0]), ntohs(g[1]), ntohs(g[2]),
                        ntohs(g[3]), ntohs(g[4]), ntohs(g[5]), ntohs(g[6]), ntohs(g[7]),
                        static_cast<unsigned>(addr->port));
      break;
    }
    default:
      // The callee takes a signed size; without the clamp a huge one could turn negative and be
      // refused.
      return mvAddrToStr(addr, out, size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size));
  }
  return Fits(n, size) ? 1 : 0;
}
