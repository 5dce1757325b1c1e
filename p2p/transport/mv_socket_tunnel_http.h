// The HTTP relay tunnel: two TCP connections to the relay (each optionally
// through the HTTP proxy). The GET leg carries the relay's endless response
// of frames, the POST leg an endless request body of the node's frames; the
// relay ties them together by the cookie of its GET response.
#pragma once
#include <cstdint>

#include "p2p/transport/mv_socket_tunnel_base.h"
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

class CMVSocketTunnelHTTP final : public CMVSocketTunnelBase {
 public:
  CMVSocketTunnelHTTP();
  ~CMVSocketTunnelHTTP() override;

  uint32_t Connected(MV_SOCK_FD socket, uint32_t leg) override;
  uint32_t Receive(MV_BUF* buf, MV_ADDR* from, MV_SOCK_FD socket, uint32_t leg) override;

 private:
  // -1 failure, 0 not complete, 1 done.
  int32_t SendPxyReq(uint32_t leg);
  int32_t RecvPxyResp(uint32_t leg);
  int32_t SendGetReq();
  int32_t RecvGetResp();
  int32_t SendPostReq();
  // -1 when a connection failed.
  int32_t Handshake() override;
  void ResetKind() override;
  void TraceSend() override;
  // The receiving half of the handshake on the leg that was readable: a
  // Receive result code.
  uint32_t RecvHandshake(uint32_t leg);

  uint32_t m_cookie1 = 0;
  uint32_t m_cookie2 = 0;
  CMVTunnelLeg m_get;
  CMVTunnelLeg m_post;
};
