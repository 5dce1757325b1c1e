// The IPv4 UDP driver of the socket process: one non-blocking UDP socket for
// the session packets, the connect records and the driver's own control
// packets (action 128 to 150). In the client role it learns the public
// address from the P2P server and classifies the NAT in front of the node;
// in the server role it answers those requests.
//
// Files: mv_socket_udp4.cpp (life cycle, sockets, sending, select thread
// entry points), mv_socket_udp4_dispatch.cpp (the action table: a new
// control packet is one handler and one table line), mv_socket_udp4_nat.cpp
// (public address, external loop, classification, full cone),
// mv_socket_udp4_detect.cpp (NAT age detection, both roles),
// mv_socket_udp4_route.cpp (how peers are sent to and received from),
// mv_socket_udp4_hole.cpp (client role: hole records, send decisions,
// hole maintenance), mv_socket_udp4_proxy.cpp (client role: the connect,
// proxy and hole packets between peers), mv_socket_udp4_server.cpp (server
// role: client, NAT and port records, external proxies, relays).
//
// Locking: the driver's lock guards all of its state and is always the
// innermost lock: calls into the socket process are collected in an Outbox
// and made after the lock is left.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "p2p/transport/mv_hash.h"
#include "p2p/transport/mv_list.h"
#include "p2p/transport/mv_net_io.h"
#include "p2p/transport/mv_socket_driv.h"
#include "p2p/transport/mv_socket_udp4_packets.h"

// One proxy slot of the client role.
struct MV_UDP4_PXY {
  uint32_t ip;  // 0: no proxy
  uint16_t port;
  uint16_t flags;     // bit 0: the proxy never answered
  MV_UDP4_ADDR seen;  // the own public address as this proxy saw it
  uint32_t tries;     // ExtLoopRequests without answer
  uint32_t lastSend;  // second of the last ExtLoopRequest
};
static_assert(sizeof(MV_UDP4_PXY) == 24);
static_assert(offsetof(MV_UDP4_PXY, flags) == 6);
static_assert(offsetof(MV_UDP4_PXY, seen) == 8);
static_assert(offsetof(MV_UDP4_PXY, tries) == 16);
static_assert(offsetof(MV_UDP4_PXY, lastSend) == 20);

// A pending DetectReply of the server role.
struct MV_UDP4_DETECT {
  MV_LIST_NODE link;
  MV_UDP4_ADDR addr;
  uint32_t seq;
  uint32_t delayMs;
  uint32_t tick;
};

constexpr uint32_t MV_UDP4_PXY_SLOTS = 3;
constexpr uint32_t MV_UDP4_NAT_FULLCONE = 0x100;
constexpr uint32_t MV_UDP4_NAT_MULTIIP = 0x400;
constexpr uint32_t MV_UDP4_KIND_PUBLIC = 1;
constexpr uint32_t MV_UDP4_KIND_PRIVATE = 2;

// Where the route decision sends a packet (bits of MV_UDP4_ROUTE::bits).
constexpr uint32_t MV_UDP4_ROUTE_SEND = 1;
constexpr uint32_t MV_UDP4_ROUTE_TUNNEL = 2;  // with the DataTunnel header
constexpr uint32_t MV_UDP4_ROUTE_TTL = 4;     // with time-to-live 4
struct MV_UDP4_ROUTE {
  MV_UDP4_ADDR to;
  uint32_t bits;
};

struct MV_UDP4_HOLE;
struct MV_UDP4_SERVER;

class CMVSocketUDP4 final : public IMVSocketDriv {
 public:
  explicit CMVSocketUDP4(IMVNetIo* io = mvNetIoSys());
  ~CMVSocketUDP4() override;
  CMVSocketUDP4(const CMVSocketUDP4&) = delete;
  CMVSocketUDP4& operator=(const CMVSocketUDP4&) = delete;

  // IMVSocketDriv
  uint32_t DrivRequest(uint32_t, void*) override { return 0; }
  uint32_t Initialize(IMVSocketProc* proc, uint32_t server, uint32_t size, uint32_t param) override;
  void Clean() override;
  uint32_t Enable(uint32_t type, uint32_t flag) override;
  int32_t Send(const MV_ADDR* addr, MV_BUF* buf, const MV_ADDR* via, uint32_t flag) override;
  uint32_t GetPeerInfo(const MV_ADDR* addr, uint32_t* through, MV_ADDR* addr1, MV_ADDR* addr2,
                       MV_ADDR* addr3) override;
  void Tunnel(const MV_ADDR* addrMain, const MV_ADDR* from, const MV_ADDR* addrHole) override;
  void DeleteSock(const MV_ADDR* addr) override;
  uint32_t SetSvrAddr(const MV_ADDR* addr) override;
  uint32_t SetOwnAddr(const MV_ADDR* addr) override;
  void SelectProc(MV_SOCK_FD socket, uint32_t mask, uint32_t param, uint32_t tick) override;
  void MessageProc(uint32_t code, uint32_t p1, uint32_t p2) override;
  void TimerProc(uint32_t tick) override;

  // The public address; 0 for a null out.
  uint32_t GetPubAddr(MV_ADDR* out);
  // Server role: 1 when addr's IPv4 address is a client seen within the
  // last `withinSec` seconds. Select thread only.
  uint32_t ClientSeen(const MV_ADDR* addr, uint32_t withinSec);

  // A copy of one hole of the client role (tests, diagnostics).
  struct HoleView {
    uint32_t flags, peerNat, sendSecond, recvSecond;
    MV_UDP4_ADDR key, via, priv, seen, hole;
  };
  // 1 and the hole keyed by addr, else 0.
  uint32_t Hole(const MV_ADDR& key, HoleView* out);
  uint32_t HoleCount();

  // A consistent copy of the NAT state (tests, diagnostics).
  struct NatState {
    MV_UDP4_ADDR own, svr, pub;
    uint32_t ownKind, svrKind, enabled, seconds, loopTries, loopSecond;
    uint32_t natInfo, natKeep, natType, symmetRute, sameIp, portStart, portRange;
    uint32_t detecting, detectKeep, detectSeq, detectQueued;
    MV_UDP4_PXY proxy[MV_UDP4_PXY_SLOTS];
  };
  NatState State();

 private:
  // Calls into the socket process, made after the lock is left.
  struct Outbox {
    bool post = false;  // PostMessage(0, 0, postP1, 0)
    uint32_t postP1 = 0;
    bool addrUpdate = false;  // OnAddrUpdate(0, &addr, 0)
    MV_ADDR addr{};
    bool recv = false;  // Receive(0, &recvFrom, the receive buffer's bytes at recvOffset)
    uint32_t recvOffset = 0;
    uint32_t recvLength = 0;
    MV_ADDR recvFrom{};
    uint32_t recvPeriod = 0;
    bool connect = false;  // OnConnect(0, &connectPeer, connectAction)
    MV_ADDR connectPeer{};
    uint32_t connectAction = 0;
  };
  using Handler = void (CMVSocketUDP4::*)(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  struct Action {
    Handler handler;
    uint32_t minSize;
  };
  static const Action kActions[MV_UDP4_ACTIONS];

  // The calls of out; the result of Receive (0 without one).
  uint32_t Flush(const Outbox& out);
  bool IsClientBehindPublicServer() const { return m_server == 0 && m_svrKind == MV_UDP4_KIND_PUBLIC; }

  // Sockets (mv_socket_udp4.cpp).
  uint32_t SockOpen();
  void SockClose();
  int32_t SockReceive(uint8_t* buf, uint32_t cap, MV_UDP4_ADDR* from);
  int32_t SockSend(const uint8_t* data, uint32_t size, const MV_UDP4_ADDR& to, uint32_t ttl);
  int32_t SendCtl(const uint8_t* data, uint32_t size, const MV_UDP4_ADDR& to);
  int32_t SendTunnel(MV_BUF* buf, const MV_UDP4_ADDR& to, uint32_t ttl);
  uint32_t GetPubAddrInit(Outbox& out);

  // Dispatch (mv_socket_udp4_dispatch.cpp).
  void Dispatch(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);

  // Public address and NAT (mv_socket_udp4_nat.cpp).
  void SendLoopRequest();
  void LoopTimer();
  void NatTimer();
  void SendExtLoopRequest();
  uint32_t HelperCheckNatInfo();
  void HelperUpdateNatPort(const MV_UDP4_ADDR& a, bool fromLoopReply);
  void ActLoopReply(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ActExtLoopRequest(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ActExtLoopReply(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ActExtFullConeForward(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ActExtFullConeNotify(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);

  // NAT age detection (mv_socket_udp4_detect.cpp).
  uint32_t DetectInit();
  void DetectSend();
  int32_t DetectReceive();
  void DetectTimerProc(uint32_t tick);
  void DetectClean();
  void ActDetectRequest(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);

  // Peers (mv_socket_udp4_route.cpp, mv_socket_udp4_hole.cpp).
  uint32_t HoleInit();
  void HoleClean();
  bool HoleExists(const MV_UDP4_ADDR& key);
  MV_UDP4_ROUTE RoutePublic(const MV_UDP4_ADDR& to, const MV_ADDR* via, uint32_t flag);
  MV_UDP4_ROUTE RoutePrivate(const MV_UDP4_ADDR& to, const MV_ADDR* via);
  void HoleRepeatProxy();
  void HoleSweep();
  void HoleKeepAlive();
  void ActDataTunnel(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  // A packet of the receive buffer for the layers above.
  void RecvPath(const MV_UDP4_ADDR& from, uint32_t offset, uint32_t length, Outbox& out);
  // Client role: `actual` is the datagram's real sender (from for a plain packet).
  void RecvPathClient(const MV_UDP4_ADDR& from, const MV_UDP4_ADDR& actual, uint32_t offset, uint32_t length,
                      Outbox& out);

  // Hole records (mv_socket_udp4_hole.cpp).
  MV_UDP4_HOLE* HoleFind(const MV_UDP4_ADDR& key);
  MV_UDP4_HOLE* HoleFindByHole(const MV_UDP4_ADDR& addr);
  MV_UDP4_HOLE* HoleAlloc(const MV_UDP4_ADDR& key);
  MV_UDP4_HOLE* HoleFindOrAlloc(const MV_UDP4_ADDR& key);
  // Holes the table keeps at most.
  uint32_t HoleMax() const;
  void HoleFree(MV_UDP4_HOLE* h);
  void HoleAgeOut();
  // True when src may set or change h's hole address.
  bool HoleMayPoint(const MV_UDP4_HOLE* h, const MV_UDP4_ADDR& src) const;
  // True when src is the peer's hole address or one of the peer's addresses learnt so far.
  bool HoleStandsFor(const MV_UDP4_HOLE* h, const MV_UDP4_ADDR& src) const;
  // Counts n copies against h's per-second budget; false when over it.
  bool HoleBudget(MV_UDP4_HOLE* h, uint32_t n);
  uint32_t FillCnntAddrs(const MV_UDP4_ADDR& peer, MV_UDP4_ADDR out[3]);
  void HoleSendProxy(MV_UDP4_HOLE* h, const MV_UDP4_ADDR& via);
  void HoleSendCnnt(MV_UDP4_HOLE* h, bool toKey);
  void HoleSendExtPxy(MV_UDP4_HOLE* h, const MV_UDP4_ADDR& via, const MV_UDP4_ADDR* list, uint32_t count);
  void HoleSendExtCnnt(MV_UDP4_HOLE* h, const MV_UDP4_ADDR* list, uint32_t count);
  void HoleSendExtHole(MV_UDP4_HOLE* h);
  void HoleSetFromCnnt(MV_UDP4_HOLE* h, const MV_UDP4_ADDR& from, const MV_UDP4_ADDR& seen);

  // Packets between peers (mv_socket_udp4_proxy.cpp).
  void ActProxyRequestDown(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ActProxyReplyDown(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ActCnntRequest(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ActCnntReply(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ActExtPxyRequestDown(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ActExtPxyReplyDown(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ActExtCnntRequest(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ActExtCnntReply(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ActExtHoleRequest(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ActExtHoleReply(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);

  // Server role (mv_socket_udp4_server.cpp).
  uint32_t ServerInit();
  void ServerClean();
  void ServerSweep();
  void ServerRefresh(const MV_UDP4_ADDR& from);
  void ServerDeletePort(uint32_t ip, uint32_t port);
  void SendLoopReply(const MV_UDP4_ADDR& to, uint8_t flags, const void* clt, const void* nat);
  void ActLoopRequest(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ActProxyRequestUp(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ActProxyReplyUp(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ActExtPxyRequestUp(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ActExtPxyReplyUp(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  void ServerDataTunnel(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out);
  // Counts a datagram of n bytes from `from` in this second.
  void ServerCredit(const MV_UDP4_ADDR& from, uint32_t n);
  // True when n more bytes may go to `to` now: a confirmed client, or no more in this
  // second than `to` sent this server in it.
  bool ServerMayAnswer(const MV_UDP4_ADDR& to, uint32_t n);
  // 1 when `to` is a client seen within 120 s: relays go nowhere else.
  bool ServerMayRelay(const MV_UDP4_ADDR& to);

  IMVNetIo* const m_io;
  IMVSocketProc* m_proc = nullptr;
  uint32_t m_enabled = 0;
  uint32_t m_server = 0;
  uint32_t m_size = 0;
  uint32_t m_seconds = 0;
  uint32_t m_tick = 0;  // tick of the current select pass or timer call
  uint32_t m_ownKind = 0;
  uint32_t m_svrKind = 0;
  MV_UDP4_ADDR m_own{};
  MV_UDP4_ADDR m_svr{};
  MV_UDP4_ADDR m_pub{};
  uint32_t m_loopTries = 0;
  uint32_t m_loopSecond = 0;
  MV_UDP4_PXY m_pxy[MV_UDP4_PXY_SLOTS]{};
  uint32_t m_natInfo = 0;
  uint32_t m_natKeep = 10;
  uint32_t m_natType = 0;
  uint32_t m_symmetRute = 0;
  uint32_t m_sameIp = 0;
  uint32_t m_portStart = 0;
  uint32_t m_portRange = 0;
  MV_LIST m_holes{};
  uint32_t m_holeCount = 0;
  MV_HASH m_holeHash{};
  std::mutex m_cs;
  MV_LIST m_detectFree{};
  MV_LIST m_detects{};
  uint32_t m_detectCount = 0;  // records in both detect lists
  uint32_t m_detectKeep = 0;
  uint32_t m_detectTick = 0;
  uint32_t m_detectSeq = 0;
  int m_detectFd = -1;
  int m_fd = -1;
  std::vector<uint8_t> m_rx;  // receive buffer, 2048 bytes, select thread only
  uint32_t m_loopLimit = 128;
  uint32_t m_loopCount = 0;
  struct ServerFree {
    void operator()(MV_UDP4_SERVER* s) const;
  };
  std::unique_ptr<MV_UDP4_SERVER, ServerFree> m_srv;  // server role tables
};
