// The TCP relay tunnel: one TCP connection to the relay, optionally made
// through an HTTP proxy with CONNECT and Basic credentials; frames go both
// ways on it.
#pragma once
#include <cstdint>

#include "p2p/transport/mv_socket_tunnel_base.h"
#include "p2p/transport/mv_string.h"

// Flags word.
constexpr uint32_t MV_TUNNEL_TCP_OPENED = 0x1;
constexpr uint32_t MV_TUNNEL_TCP_CONNECTED = 0x2;
constexpr uint32_t MV_TUNNEL_TCP_READY = 0x10;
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

class CMVSocketTunnelTCP final : public CMVSocketTunnelBase {
 public:
  CMVSocketTunnelTCP();
  ~CMVSocketTunnelTCP() override;

  uint32_t Connected(MV_SOCK_FD socket, uint32_t leg) override;
  uint32_t Receive(MV_BUF* buf, MV_ADDR* from, MV_SOCK_FD socket, uint32_t leg) override;

 private:
  int32_t Handshake() override;

  CMVTunnelLeg m_leg;
};
