// The TCP relay tunnel: one TCP connection to the relay, optionally made
// through an HTTP proxy with CONNECT and Basic credentials; frames go both
// ways on it.
#pragma once
#include <cstdint>
#include <mutex>

#include "p2p/transport/mv_socket_tunnel.h"
#include "p2p/transport/mv_string.h"

// Flags word.
constexpr uint32_t MV_TUNNEL_TCP_OPENED = 0x1;
constexpr uint32_t MV_TUNNEL_TCP_CONNECTED = 0x2;
constexpr uint32_t MV_TUNNEL_TCP_READY = 0x10;
constexpr uint32_t MV_TUNNEL_WANT_V4 = 0x10000;
constexpr uint32_t MV_TUNNEL_WANT_V6 = 0x20000;
constexpr uint32_t MV_TUNNEL_TCP_PXY_SENT = 0x1000000;
constexpr uint32_t MV_TUNNEL_TCP_PXY_OK = 0x2000000;

// Room for the Base64 of "user:password" with both at their longest (63 + 1 + 63 bytes).
constexpr uint32_t MV_TUNNEL_CREDENTIALS = 176;
constexpr uint32_t MV_TUNNEL_PROXY_TEXT = 128;
constexpr uint32_t MV_TUNNEL_PROXY_USER = 64;

// Reads the proxy settings of CMVSysNet: 1 and *useProxy when a proxy is set
// and its address resolves; 0 when the settings cannot be read.
uint32_t mvTunnelProxyInfo(const char* cls, uint32_t* useProxy, MV_ADDR* proxy, CMVStr* user, CMVStr* password);
// The CONNECT request for relay with Basic credentials of user and password.
// 1 when it fits in out.
uint32_t mvTunnelConnectRequest(const MV_ADDR* relay, const CMVStr& user, const CMVStr& password, char* out,
                                uint32_t size);

class CMVSocketTunnelTCP final : public IMVSocketTunnel {
 public:
  CMVSocketTunnelTCP() = default;
  ~CMVSocketTunnelTCP() override;
  CMVSocketTunnelTCP(const CMVSocketTunnelTCP&) = delete;
  CMVSocketTunnelTCP& operator=(const CMVSocketTunnelTCP&) = delete;

  uint32_t Open(const MV_ADDR* relay) override;
  void Close() override;
  uint32_t Connected(MV_SOCK_FD socket, uint32_t leg) override;
  int32_t Send(MV_BUF* buf, const MV_ADDR* peer) override;
  uint32_t Receive(MV_BUF* buf, MV_ADDR* from, MV_SOCK_FD socket, uint32_t leg) override;
  uint32_t GetAddr(uint32_t kind, MV_ADDR* addr) override;
  uint32_t GetSocket(MV_SOCK_FD* out, uint32_t* count) override;
  uint32_t TimerProc(uint32_t seconds) override;
  uint32_t Flush(MV_SOCK_FD socket, uint32_t leg) override;
  uint32_t Interest(MV_SOCK_FD socket) override;
  uint32_t TakeWriteRequest(MV_SOCK_FD* socket, uint32_t* leg) override;
  uint32_t Answered() override;
  void SetTiming(const MVTunnelTiming& timing) override;

  uint32_t Flags();

 private:
  // -1 failure, 0 not complete, 1 done.
  int32_t SendPxyReq();
  int32_t RecvPxyResp();
  // -1 when the connection failed.
  int32_t Handshake();
  void SendAsk(uint8_t type);
  void BecomeReady();

  std::mutex m_cs;
  uint32_t m_flags = 0;
  uint32_t m_proxy = 0;
  MV_ADDR m_addrProxy{};
  CMVStr m_user;
  CMVStr m_password;
  CMVTunnelLeg m_leg;
  MV_ADDR m_relay{};
  MV_ADDR m_addrV4{};
  MV_ADDR m_addrV6{};
  MVTunnelTiming m_timing;
  uint32_t m_answered = 0;
  uint32_t m_waitSince = 0;  // seconds count when the wait for the relay began
  uint32_t m_waiting = 0;
};
