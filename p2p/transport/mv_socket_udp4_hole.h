// The hole record of the UDP4 driver's client role: one per peer that the
// socket process sends to, found by the peer's public (key) address.
#pragma once
#include <cstddef>
#include <cstdint>

#include "p2p/transport/mv_list.h"
#include "p2p/transport/mv_socket_udp4_packets.h"

constexpr uint32_t MV_UDP4_HOLE_PRIVATE = 1;    // the peer's packets came from a private address
constexpr uint32_t MV_UDP4_HOLE_LOCALNAT = 2;   // they came from the peer's public IPv4 address
constexpr uint32_t MV_UDP4_HOLE_TUNNEL = 4;     // packets to the peer carry the DataTunnel header
constexpr uint32_t MV_UDP4_HOLE_EXTPXY = 8;     // an ExtPxy exchange took place
constexpr uint32_t MV_UDP4_HOLE_RESENT = 0x10;  // the ExtPxy request was sent again since the last fresh one

constexpr uint32_t MV_UDP4_HOLE_LEARNT = 3;  // connect addresses of the peer kept for re-pointing

struct MV_UDP4_HOLE {
  MV_LIST_NODE link;      // in the hole list
  MV_LIST_NODE hashLink;  // in the hole hash bucket
  uint32_t flags;
  uint32_t peerNat;     // the peer's NatType word from the last ExtPxy exchange
  uint32_t sendSecond;  // last second sent to the peer or tried to
  uint32_t recvSecond;  // last second the peer was heard
  MV_UDP4_ADDR key;     // the peer's public address, as the socket process names it
  MV_UDP4_ADDR via;     // where the last proxy request went
  MV_UDP4_ADDR priv;    // the peer's local address
  MV_UDP4_ADDR seen;    // this node's address as the peer used or saw it
  MV_UDP4_ADDR hole;    // where the peer's packets arrive from
  uint32_t learnt[MV_UDP4_HOLE_LEARNT];  // IPv4 addresses of the peer learnt through the server
  uint32_t proxyAt;      // second + 1 of the last proxy request from Send
  uint32_t copySecond;   // second of the copy budget
  uint32_t copies;       // connect copies sent in copySecond
};
static_assert(offsetof(MV_UDP4_HOLE, link) == 0);
static_assert(offsetof(MV_UDP4_HOLE, hashLink) == sizeof(MV_LIST_NODE));
static_assert(offsetof(MV_UDP4_HOLE, flags) == 2 * sizeof(MV_LIST_NODE));
static_assert(offsetof(MV_UDP4_HOLE, key) == 2 * sizeof(MV_LIST_NODE) + 16);
static_assert(offsetof(MV_UDP4_HOLE, hole) == 2 * sizeof(MV_LIST_NODE) + 48);
static_assert(offsetof(MV_UDP4_HOLE, learnt) == 2 * sizeof(MV_LIST_NODE) + 56);

inline MV_UDP4_HOLE* mvUdp4HoleOfHash(MV_LIST_NODE* n) {
  return reinterpret_cast<MV_UDP4_HOLE*>(reinterpret_cast<uint8_t*>(n) - offsetof(MV_UDP4_HOLE, hashLink));
}
inline uint32_t mvUdp4HoleBucket(const MV_UDP4_ADDR& a) { return a.ip + a.port; }

// Packet sizes of the packets between peers.
constexpr uint32_t MV_UDP4_PROXY_SIZE = 44;   // 131..134
constexpr uint32_t MV_UDP4_CNNT_SIZE = 44;    // 137, 138
constexpr uint32_t MV_UDP4_EXTPXY_SIZE = 84;  // 143..146
constexpr uint32_t MV_UDP4_EXTCNNT_SIZE = 36; // 147, 148
constexpr uint32_t MV_UDP4_EXTHOLE_SIZE = 20; // 149, 150

// 10/8, 172.16/12 or 192.168/16 (network order).
bool mvIsPrivateIPv4(uint32_t ip);
