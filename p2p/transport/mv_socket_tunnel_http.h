// The HTTP relay tunnel: two TCP connections to the relay (each optionally
// through the HTTP proxy). The GET leg carries the relay's endless response
// of frames, the POST leg an endless request body of the node's frames; the
// relay ties them together by the cookie of its GET response.
#pragma once
#include <cstdint>
#include <mutex>

#include "p2p/transport/mv_socket_tunnel.h"
#include "p2p/transport/mv_string.h"

// Flags word.
constexpr uint32_t MV_TUNNEL_HTTP_OPENED = 0x1;
constexpr uint32_t MV_TUNNEL_HTTP_GET_CONNECTED = 0x4;
constexpr uint32_t MV_TUNNEL_HTTP_POST_CONNECTED = 0x8;
constexpr uint32_t MV_TUNNEL_HTTP_GET_SENT = 0x10;
constexpr uint32_t MV_TUNNEL_HTTP_GET_RESPONSE = 0x20;
constexpr uint32_t MV_TUNNEL_HTTP_POST_SENT = 0x40;
constexpr uint32_t MV_TUNNEL_HTTP_READY = 0x80;
constexpr uint32_t MV_TUNNEL_HTTP_PXY_SENT_GET = 0x1000000;
constexpr uint32_t MV_TUNNEL_HTTP_PXY_OK_GET = 0x2000000;
constexpr uint32_t MV_TUNNEL_HTTP_PXY_SENT_POST = 0x4000000;
constexpr uint32_t MV_TUNNEL_HTTP_PXY_OK_POST = 0x8000000;

constexpr uint32_t MV_TUNNEL_LEG_GET = 0;
constexpr uint32_t MV_TUNNEL_LEG_POST = 1;

class CMVSocketTunnelHTTP final : public IMVSocketTunnel {
 public:
  CMVSocketTunnelHTTP() = default;
  ~CMVSocketTunnelHTTP() override;
  CMVSocketTunnelHTTP(const CMVSocketTunnelHTTP&) = delete;
  CMVSocketTunnelHTTP& operator=(const CMVSocketTunnelHTTP&) = delete;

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
  CMVTunnelLeg& Leg(uint32_t leg) { return leg == MV_TUNNEL_LEG_GET ? m_get : m_post; }
  // -1 failure, 0 not complete, 1 done.
  int32_t SendPxyReq(uint32_t leg);
  int32_t RecvPxyResp(uint32_t leg);
  int32_t SendGetReq();
  int32_t RecvGetResp();
  int32_t SendPostReq();
  // -1 when a connection failed.
  int32_t Handshake();
  // The receiving half of the handshake on the leg that was readable: a
  // Receive result code.
  uint32_t RecvHandshake(uint32_t leg);
  void SendAsk(uint8_t type);

  std::mutex m_cs;
  uint32_t m_flags = 0;
  uint32_t m_proxy = 0;
  MV_ADDR m_addrProxy{};
  CMVStr m_user;
  CMVStr m_password;
  MV_ADDR m_relay{};
  uint32_t m_cookie1 = 0;
  uint32_t m_cookie2 = 0;
  CMVTunnelLeg m_get;
  CMVTunnelLeg m_post;
  MV_ADDR m_addrV4{};
  MV_ADDR m_addrV6{};
  MVTunnelTiming m_timing;
  uint32_t m_answered = 0;
  uint32_t m_waitSince = 0;
  uint32_t m_waiting = 0;
};
