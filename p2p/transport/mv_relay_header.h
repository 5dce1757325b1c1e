// The 24-byte relay header (action 64) put in front of a session packet sent
// in another address's name, and the classification of an arriving datagram.
#pragma once
#include <cstddef>
#include <cstdint>

#include "p2p/transport/mv_addr.h"

struct MV_RELAY_HEADER {
  uint8_t zero;
  uint8_t action;    // 64
  uint8_t pad[2];    // 0
  uint8_t ip[16];    // sender's main address, IP words as in MV_ADDR
  uint8_t port[2];   // big-endian
  uint8_t port2[2];  // big-endian
};
static_assert(sizeof(MV_RELAY_HEADER) == 24);
static_assert(offsetof(MV_RELAY_HEADER, action) == 1);
static_assert(offsetof(MV_RELAY_HEADER, pad) == 2);
static_assert(offsetof(MV_RELAY_HEADER, ip) == 4);
static_assert(offsetof(MV_RELAY_HEADER, port) == 20);
static_assert(offsetof(MV_RELAY_HEADER, port2) == 22);

constexpr uint32_t MV_RELAY_HEADER_SIZE = 24;
constexpr uint8_t MV_ACT_RELAY = 64;
constexpr uint8_t MV_ACT_CONTROL_FIRST = 64;  // connect control records from here
constexpr uint8_t MV_ACT_DRIVER_FIRST = 128;  // the drivers' own packets from here
constexpr uint32_t MV_PACKET_MIN = 4;         // action, flags and priority header
constexpr uint32_t MV_CONTROL_RECORD_SIZE = 84;

// Writes the header for sender at out (24 bytes).
void mvRelayHeaderWrite(uint8_t* out, const MV_ADDR* sender);
// Reads the sender's address from a header (24 bytes at in).
void mvRelayHeaderRead(const uint8_t* in, MV_ADDR* sender);

enum class MvDatagramKind : uint32_t {
  Drop,     // too short, or a relay header without a whole packet behind it
  Driver,   // the drivers' own (action 128 or more)
  Control,  // a connect control record of at least 84 bytes
  Session,  // a session packet (action below 64) of at least 4 bytes
};

struct MV_DATAGRAM_INFO {
  MvDatagramKind kind;
  uint32_t offset;   // where the inner packet starts within the datagram
  uint32_t length;   // its length
  uint32_t relayed;  // 1 when a relay header was taken off
  MV_ADDR sender;    // the header's address when relayed, else the source
};

// Classifies len bytes that came from `from`. A relay-wrapped packet needs
// 24 + 4 bytes; the inner packet gets the same checks (a relay header inside
// a relay header is dropped).
MV_DATAGRAM_INFO mvDatagramClassify(const uint8_t* data, uint32_t len, const MV_ADDR* from);
