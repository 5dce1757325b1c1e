/*
 * Sends frames straight over one TCP connection, after a CONNECT through the proxy if one is in
 * use. The proxy settings reader and the CONNECT request builder are here too, and the base class
 * uses them for both tunnel kinds. Once connected, Handshake makes a direct tunnel ready at once;
 * with a proxy, Receive does so when the answer arrives.
 */
#include "p2p/transport/mv_socket_tunnel_tcp.h"

#include <cstdio>
#include <cstring>

#include "p2p/transport/mv_crypto.h"
#include "p2p/transport/mv_sock_lib.h"
#include "p2p/transport/mv_sysnet.h"
#include "p2p/transport/mv_trace.h"

namespace {

constexpr const char* kClass = "CMVSocketTunnelTCP";

constexpr MVTunnelLayout kLayout = {kClass, MV_TUNNEL_TCP_OPENED, MV_TUNNEL_TCP_READY, 1, {MV_TUNNEL_TCP_CONNECTED, 0}};

}  // namespace

// A result of 0 means the settings could not be read and makes Open fail. No proxy, or a name that
// does not resolve, gives 1 with useProxy 0, and the legs then connect to the relay directly.
uint32_t mvTunnelProxyInfo(const char* cls, uint32_t* useProxy, MV_ADDR* proxy, CMVStr* user, CMVStr* password) {
  char text[MV_TUNNEL_PROXY_TEXT];
  char name[MV_TUNNEL_PROXY_USER];
  char secret[MV_TUNNEL_PROXY_USER];
  *useProxy = 0;
  *proxy = MV_ADDR{};
  if (mvSysNetGet()->GetProxy(0, text, sizeof(text), name, sizeof(name), secret, sizeof(secret)) == 0) {
    mvDebugTrace("%s::GetProxyInfo failed", cls);
    return 0;
  }
  if (text[0] != 0 && mvDomainToAddr(text, 2 /* either family */, proxy, nullptr) != 0) {
    *useProxy = 1;
    user->Assign(name);
    // The old password is overwritten before Assign puts the new one in its place.
    mvTunnelWipe(*password);
    password->Assign(secret);
  } else {
    *proxy = MV_ADDR{};
  }
  explicit_bzero(secret, sizeof(secret));
  mvDebugTrace("%s::GetProxyInfo, szProxy=%s, szUser=%s", cls, text, name);
  return 1;
}

uint32_t mvTunnelConnectRequest(const MV_ADDR* relay, const CMVStr& user, const CMVStr& password, char* out,
                                uint32_t size) {
  char host[64];
  if (mvTunnelHostText(relay, host, sizeof(host)) == 0) return 0;
  char pair[2 * MV_TUNNEL_PROXY_USER];
  uint8_t credentials[MV_TUNNEL_CREDENTIALS];
  credentials[0] = 0;
  const int n = std::snprintf(pair, sizeof(pair), "%s:%s", user.Str(), password.Str());
  if (n < 0 || static_cast<uint32_t>(n) >= sizeof(pair) ||
      mvBase64Encode(reinterpret_cast<const uint8_t*>(pair), static_cast<uint32_t>(n), credentials,
                     sizeof(credentials)) == 0) {
    // If the pair is too long or cannot be encoded, the request still goes out, with nothing after
    // Basic.
    credentials[0] = 0;
  }
  const int m = std::snprintf(out, size,
                              "CONNECT %s HTTP/1.1\r\nHost:%s\r\nUser-Agent:mvTunnel client 1.0\r\n"
                              "Proxy-Authorization: Basic %s\r\n\r\n",
                              host, host, reinterpret_cast<const char*>(credentials));
  explicit_bzero(pair, sizeof(pair));
  explicit_bzero(credentials, sizeof(credentials));
  // snprintf returns the full length wanted, so m equal to size already means a cut text.
  return m > 0 && static_cast<uint32_t>(m) < size ? 1 : 0;
}

// The one leg fills all three roles; a legCount of 1 keeps the base loops from opening or closing
// it twice.
CMVSocketTunnelTCP::CMVSocketTunnelTCP() : CMVSocketTunnelBase(kLayout, m_leg, m_leg, m_leg) {}

CMVSocketTunnelTCP::~CMVSocketTunnelTCP() { Close(); }

uint32_t CMVSocketTunnelTCP::Connected(MV_SOCK_FD socket, uint32_t leg) {
  std::lock_guard<std::mutex> lock(m_cs);
  MarkConnected(socket, leg);
  if ((m_flags & MV_TUNNEL_TCP_CONNECTED) == 0) return 0;
  mvDebugTrace("CMVSocketTunnelTCP::Connected");
  return 1;
}

int32_t CMVSocketTunnelTCP::Handshake() {
  if ((m_flags & MV_TUNNEL_TCP_CONNECTED) == 0) return 0;
  if ((m_flags & MV_TUNNEL_TCP_PXY_SENT) == 0 && SendPxyReq(0, MV_TUNNEL_TCP_PXY_SENT, MV_TUNNEL_TCP_PXY_OK, "") < 0) {
    return -1;
  }
  if (m_flags & MV_TUNNEL_TCP_PXY_OK) BecomeReady();
  return 1;
}

uint32_t CMVSocketTunnelTCP::Receive(MV_BUF* buf, MV_ADDR* from, MV_SOCK_FD socket, uint32_t) {
  if (buf == nullptr || from == nullptr) return MV_TUNNEL_RECV_FAILED;
  std::lock_guard<std::mutex> lock(m_cs);
  // The one connection answers whichever leg number the caller gives.
  const uint32_t early = ReceiveCheck(socket, 0);
  if (early != 0) return early;
  if ((m_flags & MV_TUNNEL_TCP_READY) == 0) {
    if ((m_flags & MV_TUNNEL_TCP_PXY_OK) == 0) {
      const int32_t r = RecvPxyResp(0, MV_TUNNEL_TCP_PXY_OK);
      if (r < 0) return MV_TUNNEL_RECV_FAILED;
      if (r == 0) return MV_TUNNEL_RECV_NOTHING;
    }
    // No frame is delivered by this call: when one is held, 1 | 0x10000 tells the caller to call
    // again for it.
    BecomeReady();
    // Frames that came with the proxy's answer are read at once.
    return MV_TUNNEL_RECV_NOTHING | (m_leg.FrameHeld() ? MV_TUNNEL_RECV_MORE : 0);
  }
  return ReadFrame(0, buf, from);
}
