// The 84-byte connect control record (actions 65 to 73) that clients and
// their server exchange to meet, and its reader and writer. An address is
// the 16 bytes of IP words as in MV_ADDR, then the big-endian port and
// second value.
#pragma once
#include <cstddef>
#include <cstdint>

#include "p2p/transport/mv_addr.h"

constexpr uint8_t SOCK_ACT_CnntTrying = 65;
constexpr uint8_t SOCK_ACT_CnntRequest = 66;
constexpr uint8_t SOCK_ACT_CnntReply = 67;
constexpr uint8_t SOCK_ACT_CnntRequestUp = 68;
constexpr uint8_t SOCK_ACT_CnntRequestDown = 69;
constexpr uint8_t SOCK_ACT_CnntReplyUp = 70;
constexpr uint8_t SOCK_ACT_CnntReplyDown = 71;
constexpr uint8_t SOCK_ACT_MainRequest = 72;
constexpr uint8_t SOCK_ACT_MainReply = 73;

// Record flags.
constexpr uint8_t SOCK_ACT_F_SRC_TUNNEL = 0x02;  // AddrSrcTunnel is set
constexpr uint8_t SOCK_ACT_F_DST_TUNNEL = 0x08;  // AddrDstTunnel is set
constexpr uint8_t SOCK_ACT_F_HOLE_REQ = 0x10;    // hole requested
constexpr uint8_t SOCK_ACT_F_HOLE = 0x20;        // the receiver marks the peer's hole flag

struct SOCK_ACT_ADDR {
  uint8_t ip[16];
  uint8_t port[2];
  uint8_t port2[2];
};
static_assert(sizeof(SOCK_ACT_ADDR) == 20);
static_assert(offsetof(SOCK_ACT_ADDR, port) == 16);
static_assert(offsetof(SOCK_ACT_ADDR, port2) == 18);

struct SOCK_ACT {
  uint8_t zero;
  uint8_t action;
  uint8_t flags;
  uint8_t type;  // chosen or remote address type
  SOCK_ACT_ADDR AddrSrcMain;
  SOCK_ACT_ADDR AddrSrcTunnel;
  SOCK_ACT_ADDR AddrDstMain;
  SOCK_ACT_ADDR AddrDstTunnel;
};
static_assert(sizeof(SOCK_ACT) == 84);
static_assert(offsetof(SOCK_ACT, action) == 1);
static_assert(offsetof(SOCK_ACT, flags) == 2);
static_assert(offsetof(SOCK_ACT, type) == 3);
static_assert(offsetof(SOCK_ACT, AddrSrcMain) == 4);
static_assert(offsetof(SOCK_ACT, AddrSrcTunnel) == 24);
static_assert(offsetof(SOCK_ACT, AddrDstMain) == 44);
static_assert(offsetof(SOCK_ACT, AddrDstTunnel) == 64);

// A record in host form.
struct MV_CNNT_RECORD {
  uint8_t action;
  uint8_t flags;
  uint8_t type;
  MV_ADDR srcMain;
  MV_ADDR srcTunnel;
  MV_ADDR dstMain;
  MV_ADDR dstTunnel;
};

// Reads 84 bytes at p (the caller checked the length).
MV_CNNT_RECORD mvCnntRead(const uint8_t* p);
// Writes the 84 bytes of r at out.
void mvCnntWrite(const MV_CNNT_RECORD& r, uint8_t* out);
