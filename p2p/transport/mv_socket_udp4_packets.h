// Wire layouts of the UDP4 driver's own control packets (action 128 to 150),
// the IPv4 short address form the driver keeps, and the IPv4 address tests.
// Every packet begins with {0, action, flags, 0}; numbers are big-endian; a
// packet address is u32 IPv4 (network order as on the wire), u16 port, u16
// second value.
#pragma once
#include <cstddef>
#include <cstdint>

#include "p2p/transport/mv_addr.h"

// IPv4 short form: ip in network order, port and second value in host order.
struct MV_UDP4_ADDR {
  uint32_t ip;
  uint16_t port;
  uint16_t port2;
};
static_assert(sizeof(MV_UDP4_ADDR) == 8);
static_assert(offsetof(MV_UDP4_ADDR, port) == 4);
static_assert(offsetof(MV_UDP4_ADDR, port2) == 6);

constexpr uint8_t MV_UDP4_ACT_FIRST = 128;
constexpr uint8_t MV_UDP4_ACT_DataTunnel = 128;
constexpr uint8_t MV_UDP4_ACT_LoopRequest = 129;
constexpr uint8_t MV_UDP4_ACT_LoopReply = 130;
constexpr uint8_t MV_UDP4_ACT_ProxyRequestUp = 131;
constexpr uint8_t MV_UDP4_ACT_ProxyRequestDown = 132;
constexpr uint8_t MV_UDP4_ACT_ProxyReplyUp = 133;
constexpr uint8_t MV_UDP4_ACT_ProxyReplyDown = 134;
constexpr uint8_t MV_UDP4_ACT_DetectRequest = 135;
constexpr uint8_t MV_UDP4_ACT_DetectReply = 136;
constexpr uint8_t MV_UDP4_ACT_CnntRequest = 137;
constexpr uint8_t MV_UDP4_ACT_CnntReply = 138;
constexpr uint8_t MV_UDP4_ACT_ExtFullConeForward = 139;
constexpr uint8_t MV_UDP4_ACT_ExtFullConeNotify = 140;
constexpr uint8_t MV_UDP4_ACT_ExtLoopRequest = 141;
constexpr uint8_t MV_UDP4_ACT_ExtLoopReply = 142;
constexpr uint8_t MV_UDP4_ACT_ExtPxyRequestUp = 143;
constexpr uint8_t MV_UDP4_ACT_ExtPxyRequestDown = 144;
constexpr uint8_t MV_UDP4_ACT_ExtPxyReplyUp = 145;
constexpr uint8_t MV_UDP4_ACT_ExtPxyReplyDown = 146;
constexpr uint8_t MV_UDP4_ACT_ExtCnntRequest = 147;
constexpr uint8_t MV_UDP4_ACT_ExtCnntReply = 148;
constexpr uint8_t MV_UDP4_ACT_ExtHoleRequest = 149;
constexpr uint8_t MV_UDP4_ACT_ExtHoleReply = 150;
constexpr uint8_t MV_UDP4_ACT_LAST = 150;
constexpr uint32_t MV_UDP4_ACTIONS = MV_UDP4_ACT_LAST - MV_UDP4_ACT_FIRST + 1;

struct MV_UDP4_HEAD {
  uint8_t zero;
  uint8_t action;
  uint8_t flags;
  uint8_t pad;
};
static_assert(sizeof(MV_UDP4_HEAD) == 4);
static_assert(offsetof(MV_UDP4_HEAD, action) == 1);
static_assert(offsetof(MV_UDP4_HEAD, flags) == 2);

struct MV_UDP4_PKT_ADDR {
  uint8_t ip[4];
  uint8_t port[2];
  uint8_t port2[2];
};
static_assert(sizeof(MV_UDP4_PKT_ADDR) == 8);
static_assert(offsetof(MV_UDP4_PKT_ADDR, port) == 4);
static_assert(offsetof(MV_UDP4_PKT_ADDR, port2) == 6);

// DataTunnel (128): this header, then the carried packet.
struct MV_UDP4_PKT_TUNNEL {
  MV_UDP4_HEAD head;
  MV_UDP4_PKT_ADDR from;  // the sender's public address
};
static_assert(sizeof(MV_UDP4_PKT_TUNNEL) == 12);
static_assert(offsetof(MV_UDP4_PKT_TUNNEL, from) == 4);

// NAT information block of LoopRequest and LoopReply.
struct MV_UDP4_PKT_NAT {
  uint8_t natType[2];
  uint8_t natKeep;
  uint8_t symmetRute;
  uint8_t sameIp[4];  // network order
  uint8_t portSpan[4];  // uPortRange << 16 | uPortStart, with SymmetRute 2
};
static_assert(sizeof(MV_UDP4_PKT_NAT) == 12);
static_assert(offsetof(MV_UDP4_PKT_NAT, natKeep) == 2);
static_assert(offsetof(MV_UDP4_PKT_NAT, symmetRute) == 3);
static_assert(offsetof(MV_UDP4_PKT_NAT, sameIp) == 4);
static_assert(offsetof(MV_UDP4_PKT_NAT, portSpan) == 8);

// LoopRequest (129) and LoopReply (130).
struct MV_UDP4_PKT_LOOP {
  MV_UDP4_HEAD head;          // flags bit 0: NAT information present / confirmed
  MV_UDP4_PKT_ADDR seen;      // reply: the client as the server saw it; request: zero
  MV_UDP4_PKT_ADDR own;       // request: the own address; reply: zero
  MV_UDP4_PKT_ADDR proxy[3];  // request: second value = the slot's flags
  MV_UDP4_PKT_NAT nat;
};
static_assert(sizeof(MV_UDP4_PKT_LOOP) == 56);
static_assert(offsetof(MV_UDP4_PKT_LOOP, seen) == 4);
static_assert(offsetof(MV_UDP4_PKT_LOOP, own) == 12);
static_assert(offsetof(MV_UDP4_PKT_LOOP, proxy) == 20);
static_assert(offsetof(MV_UDP4_PKT_LOOP, nat) == 44);
constexpr uint32_t MV_UDP4_LOOP_MIN = 44;

// DetectRequest (135) and DetectReply (136).
struct MV_UDP4_PKT_DETECT {
  MV_UDP4_HEAD head;
  uint8_t seq[4];
  uint8_t delay[4];  // request: seconds; reply: zero
};
static_assert(sizeof(MV_UDP4_PKT_DETECT) == 12);
static_assert(offsetof(MV_UDP4_PKT_DETECT, seq) == 4);
static_assert(offsetof(MV_UDP4_PKT_DETECT, delay) == 8);

// ExtFullConeForward (139) and ExtFullConeNotify (140).
struct MV_UDP4_PKT_FULLCONE {
  MV_UDP4_HEAD head;
  MV_UDP4_PKT_ADDR forwarder;  // notify: the forwarding client's public address
  MV_UDP4_PKT_ADDR target;     // the client to notify
};
static_assert(sizeof(MV_UDP4_PKT_FULLCONE) == 20);
static_assert(offsetof(MV_UDP4_PKT_FULLCONE, forwarder) == 4);
static_assert(offsetof(MV_UDP4_PKT_FULLCONE, target) == 12);

// ExtLoopRequest (141) and ExtLoopReply (142).
struct MV_UDP4_PKT_EXTLOOP {
  MV_UDP4_HEAD head;
  MV_UDP4_PKT_ADDR addr;  // request: the sender's public address; reply: as the proxy saw it
};
static_assert(sizeof(MV_UDP4_PKT_EXTLOOP) == 12);
static_assert(offsetof(MV_UDP4_PKT_EXTLOOP, addr) == 4);

void mvUdp4PutHead(uint8_t* p, uint8_t action, uint8_t flags);
void mvUdp4PutAddr(uint8_t* p, const MV_UDP4_ADDR& a);
MV_UDP4_ADDR mvUdp4GetAddr(const uint8_t* p);

MV_UDP4_ADDR mvUdp4FromAddr(const MV_ADDR& a);
MV_ADDR mvUdp4ToAddr(const MV_UDP4_ADDR& a);
// IPv4 and port equal (the second value is not compared).
inline bool mvUdp4Same(const MV_UDP4_ADDR& a, const MV_UDP4_ADDR& b) { return a.ip == b.ip && a.port == b.port; }

// Non-zero and outside 10/8, 172.16/12, 192.168/16, 169.254/16 and 127/8
// (ip in network order).
bool mvIsPublicIPv4(uint32_t ip);
// Not 0/8, multicast (224/4), 240/4 or the broadcast address: a datagram may
// go there.
bool mvIsSendableIPv4(uint32_t ip);

// The four bytes of a network-order IPv4 address as four "%u" arguments.
#define MV_IP4_ARGS(ip)                                             \
  static_cast<unsigned>(reinterpret_cast<const uint8_t*>(&(ip))[0]), \
      static_cast<unsigned>(reinterpret_cast<const uint8_t*>(&(ip))[1]), \
      static_cast<unsigned>(reinterpret_cast<const uint8_t*>(&(ip))[2]), \
      static_cast<unsigned>(reinterpret_cast<const uint8_t*>(&(ip))[3])
