// The TCP driver: address types 1, 2, 4 and 5, peers reached through a relay
// over one of the relay tunnels. It finds a relay of the node's relay list
// for the current tunnel kind (TCP, HTTP, WebSocket), gives up on one that
// does not connect in time and tries the next, and reports the addresses the
// relay gives as the node's own addresses of its types.
//
// Threads: Send runs on the sending thread and GetPeerInfo and Enable on the
// callers' threads, all under the socket process's lock; everything else on
// the select thread. The tunnel choice is changed only on the select thread
// (Enable posts its changes there) and read through atomics; each tunnel
// locks itself; nothing calls the socket process while holding a tunnel lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "p2p/transport/mv_socket_driv.h"
#include "p2p/transport/mv_socket_tunnel.h"
#include "p2p/transport/mv_socket_tunnel_http.h"
#include "p2p/transport/mv_socket_tunnel_tcp.h"

constexpr uint32_t MV_TUNNEL_KIND_TCP = 0;
constexpr uint32_t MV_TUNNEL_KIND_HTTP = 1;
constexpr uint32_t MV_TUNNEL_KIND_WEBSOCK = 2;
constexpr uint32_t MV_TUNNEL_KINDS = 3;
constexpr uint32_t MV_TUNNEL_KIND_NONE = 3;

constexpr uint32_t MV_RELAY_FAMILY_V4 = 0;
constexpr uint32_t MV_RELAY_FAMILY_V6 = 1;
constexpr uint32_t MV_RELAY_FAMILY_NONE = 2;

// Entry flags of the tunnel table.
constexpr uint32_t MV_TUNNEL_ENTRY_OPENED = 0x1;
constexpr uint32_t MV_TUNNEL_ENTRY_CONNECTED = 0x2;
constexpr uint32_t MV_TUNNEL_ENTRY_V4_REPORTED = 0x4;
constexpr uint32_t MV_TUNNEL_ENTRY_V6_REPORTED = 0x8;

// Driver messages (codes of MessageProc).
constexpr uint32_t MV_TCP_MSG_ADDR = 0;   // p1 0: report no address for type p2; else the known one
constexpr uint32_t MV_TCP_MSG_TRY = 1;    // start trying relays
constexpr uint32_t MV_TCP_MSG_CLOSE = 2;  // both sides went off: close the tunnel

// Timing constants in driver seconds (one per TimerProc); tests shrink them.
struct MVSocketTcpTiming {
  uint32_t giveUp[MV_TUNNEL_KINDS] = {3, 5, 0};  // from Open to Connected
  MVTunnelTiming tunnel;
};

class CMVSocketTCP final : public IMVSocketDriv {
 public:
  CMVSocketTCP();
  ~CMVSocketTCP() override;
  CMVSocketTCP(const CMVSocketTCP&) = delete;
  CMVSocketTCP& operator=(const CMVSocketTCP&) = delete;

  uint32_t DrivRequest(uint32_t, void*) override { return 0; }
  uint32_t Initialize(IMVSocketProc* proc, uint32_t server, uint32_t size, uint32_t param) override;
  void Clean() override;
  uint32_t Enable(uint32_t type, uint32_t flag) override;
  int32_t Send(const MV_ADDR* addr, MV_BUF* buf, const MV_ADDR* via, uint32_t flag) override;
  uint32_t GetPeerInfo(const MV_ADDR* addr, uint32_t* through, MV_ADDR* addr1, MV_ADDR* addr2, MV_ADDR* addr3) override;
  void Tunnel(const MV_ADDR*, const MV_ADDR*, const MV_ADDR*) override {}
  void DeleteSock(const MV_ADDR*) override {}
  uint32_t SetSvrAddr(const MV_ADDR*) override { return 1; }
  uint32_t SetOwnAddr(const MV_ADDR*) override { return 1; }
  void SelectProc(MV_SOCK_FD socket, uint32_t mask, uint32_t param, uint32_t tick) override;
  void MessageProc(uint32_t code, uint32_t p1, uint32_t p2) override;
  void TimerProc(uint32_t tick) override;

  // Set before Initialize.
  MVSocketTcpTiming timing;

  uint32_t Family() const { return m_family.load(); }
  uint32_t Current() const { return m_current.load(); }
  uint32_t Trying() const { return m_trying.load(); }

 private:
  struct Entry {
    IMVSocketTunnel* tunnel;
    std::atomic<uint32_t> flags;
    uint32_t giveUp;
    std::atomic<uint32_t> regType;  // the type its sockets are registered under
  };

  // The IPv4 and IPv6 types of the chosen family, and the type sockets are
  // registered under; MV_ADDR_TYPE_NONE without a family.
  uint32_t TypeV4() const;
  uint32_t TypeV6() const;
  uint32_t RegType() const;
  void Register(uint32_t type, MV_SOCK_FD socket, uint32_t flags, uint32_t leg);
  // Watches for writability where output of e's tunnel began to wait.
  void WatchOutput(Entry& e);
  // Watches socket of kind k for what its tunnel needs now.
  void Rewatch(uint32_t k, MV_SOCK_FD socket, uint32_t leg);
  void Report(uint32_t type, const MV_ADDR* addr);

  uint32_t TunnelTrying();
  void TunnelConnect(uint32_t k);
  void TunnelClean(uint32_t k);
  void TunnelClose();
  // A tunnel failed: an answered one restarts the search from the first
  // relay; one the relay never answered is skipped for the next relay.
  void TunnelFail(uint32_t k);
  void TunnelTimerProc();
  void AddrReport(uint32_t type);

  IMVSocketProc* m_proc = nullptr;
  uint32_t m_server = 0;
  std::atomic<uint32_t> m_family{MV_RELAY_FAMILY_NONE};
  std::atomic<uint32_t> m_sideV4{0};
  std::atomic<uint32_t> m_sideV6{0};
  std::atomic<uint32_t> m_closeWanted{0};
  uint32_t m_seconds = 0;
  uint32_t m_relayIndex = 0;
  std::atomic<uint32_t> m_current{MV_TUNNEL_KIND_NONE};
  std::atomic<uint32_t> m_trying{MV_TUNNEL_KIND_NONE};
  uint32_t m_tryingSince = 0;
  Entry m_entries[MV_TUNNEL_KINDS];
  std::unique_ptr<CMVSocketTunnelTCP> m_tcp;
  std::unique_ptr<CMVSocketTunnelHTTP> m_http;
  std::unique_ptr<CMVSocketTunnelWebSock> m_webSock;
};
