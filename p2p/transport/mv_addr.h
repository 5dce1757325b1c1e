// Engine address: an IPv6 address (IPv4 in the last word), a port and a second
// 16-bit value that travels with it; text forms "%x:%x:%x:%x:%u:%u" and the
// display form "a.b.c.d:port" / "[x:..:x]:port".
#pragma once
#include <cstddef>
#include <cstdint>

struct MV_ADDR {
  uint32_t ip[4];  // network byte order; IPv4 in ip[3] with ip[0..2] zero
  uint16_t port;   // host byte order
  uint16_t port2;  // host byte order
};

static_assert(sizeof(MV_ADDR) == 20);
static_assert(offsetof(MV_ADDR, ip) == 0);
static_assert(offsetof(MV_ADDR, port) == 16);
static_assert(offsetof(MV_ADDR, port2) == 18);

constexpr uint32_t MV_ADDR_IPV4 = 0;
constexpr uint32_t MV_ADDR_IPV6 = 1;
constexpr uint32_t MV_ADDR_NONE = 2;

// Address kind: MV_ADDR_IPV4, MV_ADDR_IPV6 or MV_ADDR_NONE.
uint32_t mvAddrType(const MV_ADDR* addr);

// -1/0/1 over ip[3], ip[2], ip[1], ip[0] (as host-order numbers), then the port.
int32_t mvAddrCompare(const MV_ADDR* a, const MV_ADDR* b);

// Engine text form; 1 when it fits in size bytes with its terminator.
uint32_t mvAddrToStr(const MV_ADDR* addr, char* out, int32_t size);

// Reads the engine text form back: six ':'-separated fields (hex words, port,
// second value). The fourth field is a dotted IPv4 address when it holds a
// '.', read strictly; otherwise hexadecimal like the others. 1 when six fields
// were read; addr is cleared on failure.
uint32_t mvStrToAddr(const char* text, MV_ADDR* addr);

// Display form; 1 when it fits in size bytes with its terminator.
uint32_t mvAddrToDisplay(const MV_ADDR* addr, char* out, uint32_t size);
