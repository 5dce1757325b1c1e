// The driver interface of the socket process. A driver serves one or more
// address types (0 UDP over IPv4; 1, 2, 4, 5 TCP relays; 3 UDP over IPv6),
// owns its sockets, registers them for the select thread and hands arriving
// datagrams to the process (IMVSocketProc::Receive).
#pragma once
#include <cstdint>

#include "p2p/transport/mv_addr.h"
#include "p2p/transport/mv_buf.h"

class IMVSocketProc;

// Address types; MV_ADDR_TYPE_NONE means none.
constexpr uint32_t MV_ADDR_TYPE_UDP4 = 0;
constexpr uint32_t MV_ADDR_TYPE_TCP4_V4 = 1;  // IPv4 peers, IPv4 relay
constexpr uint32_t MV_ADDR_TYPE_TCP4_V6 = 2;  // IPv4 peers, IPv6 relay
constexpr uint32_t MV_ADDR_TYPE_UDP6 = 3;
constexpr uint32_t MV_ADDR_TYPE_TCP6_V6 = 4;  // IPv6 peers, IPv6 relay
constexpr uint32_t MV_ADDR_TYPE_TCP6_V4 = 5;  // IPv6 peers, IPv4 relay
constexpr uint32_t MV_ADDR_TYPES = 6;
constexpr uint32_t MV_ADDR_TYPE_NONE = 6;

// Select-table flags of RegisterSocket and ready bits of SelectProc.
constexpr uint32_t MV_SEL_READ = 1;
constexpr uint32_t MV_SEL_WRITE = 2;

// Socket handles are file descriptors widened to 64 bits.
using MV_SOCK_FD = uint64_t;

class IMVSocketDriv {
 public:
  virtual ~IMVSocketDriv() = default;

  // Driver-specific request; every driver of this system answers 0.
  virtual uint32_t DrivRequest(uint32_t request, void* args) = 0;
  // Keeps the process (for callbacks), the server role, the socket count of
  // the module and the driver parameter. 1/0.
  virtual uint32_t Initialize(IMVSocketProc* proc, uint32_t server, uint32_t size, uint32_t param) = 0;
  virtual void Clean() = 0;
  // Switches an address type on (flag 1) or off (flag 0). On success the own
  // address of the type is reported later through OnAddrUpdate. 1/0.
  virtual uint32_t Enable(uint32_t type, uint32_t flag) = 0;
  // Sends buf's payload (data + offset, length) to addr, through via when it
  // is set (not of no kind). Bytes sent, or -1.
  virtual int32_t Send(const MV_ADDR* addr, MV_BUF* buf, const MV_ADDR* via, uint32_t flag) = 0;
  // How a peer is reached: a through value and three addresses (own end of
  // the path, peer's end, peer's private address). 1/0.
  virtual uint32_t GetPeerInfo(const MV_ADDR* addr, uint32_t* through, MV_ADDR* addr1, MV_ADDR* addr2,
                               MV_ADDR* addr3) = 0;
  virtual void Tunnel(const MV_ADDR* addrMain, const MV_ADDR* from, const MV_ADDR* addrHole) = 0;
  // Forgets whatever the driver keeps for a peer.
  virtual void DeleteSock(const MV_ADDR* addr) = 0;
  virtual uint32_t SetSvrAddr(const MV_ADDR* addr) = 0;
  virtual uint32_t SetOwnAddr(const MV_ADDR* addr) = 0;
  // On the select thread: a registered socket is ready (mask of MV_SEL_*).
  virtual void SelectProc(MV_SOCK_FD socket, uint32_t mask, uint32_t param, uint32_t tick) = 0;
  // On the select thread: a loop-back message the driver posted to its type.
  virtual void MessageProc(uint32_t code, uint32_t p1, uint32_t p2) = 0;
  // On the select thread, about once a second, with the tick count in ms.
  virtual void TimerProc(uint32_t tick) = 0;
};

// The callbacks of the socket process that drivers use (and the process's
// own loop-back post). Implemented by CMVSocketProc.
class IMVSocketProc {
 public:
  // The driver's own address of that type became known, changed (addr) or
  // was lost (null).
  virtual void OnAddrUpdate(uint32_t type, const MV_ADDR* addr, uint32_t param) = 0;
  // Adds, updates (flags != 0) or removes (flags == 0) a socket of the select
  // table. Callable from inside the process's locked operations.
  virtual void RegisterSocket(uint32_t type, MV_SOCK_FD socket, uint32_t flags, uint32_t param) = 0;
  // A datagram arrived on address type `type` from `from`. With a non-zero
  // period, 1 when at least period seconds passed since the sender's period
  // stamp. Never keeps buf.
  virtual uint32_t Receive(uint32_t type, const MV_ADDR* from, MV_BUF* datagram, uint32_t period) = 0;
  // The first relay of relay type `relayType` and address kind `kind` at or
  // after index start; its index + 1, or 0 when there is none.
  virtual uint32_t OnGetRelay(uint32_t kind, uint32_t start, uint32_t relayType, MV_ADDR* out) = 0;
  // One loop-back message to the select thread: target 0..5 the driver of
  // that type, 6 the process. 1 when sent.
  virtual uint32_t PostMessage(uint32_t target, uint32_t code, uint32_t p1, uint32_t p2) = 0;
  // Outcome of connecting a peer: action 0 connecting failed, else the path broke.
  virtual void OnConnect(uint32_t type, const MV_ADDR* peer, uint32_t action) = 0;

  virtual ~IMVSocketProc() = default;
};
