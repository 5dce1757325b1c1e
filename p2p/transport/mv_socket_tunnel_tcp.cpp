#include "p2p/transport/mv_socket_tunnel_tcp.h"

#include <cstdio>
#include <cstring>

#include "p2p/transport/mv_crypto.h"
#include "p2p/transport/mv_sock_lib.h"
#include "p2p/transport/mv_sysnet.h"
#include "p2p/transport/mv_trace.h"

namespace {

constexpr const char* kClass = "CMVSocketTunnelTCP";

bool Known(const MV_ADDR& a) { return a.ip[0] != 0 || a.ip[1] != 0 || a.ip[2] != 0 || a.ip[3] != 0; }

void Wipe(CMVStr& s) {
  if (s.Length() > 0) explicit_bzero(const_cast<char*>(s.Str()), s.Length());
  s.Clear();
}

}  // namespace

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
    Wipe(*password);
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
    credentials[0] = 0;
  }
  const int m = std::snprintf(out, size,
                              "CONNECT %s HTTP/1.1\r\nHost:%s\r\nUser-Agent:mvTunnel client 1.0\r\n"
                              "Proxy-Authorization: Basic %s\r\n\r\n",
                              host, host, reinterpret_cast<const char*>(credentials));
  explicit_bzero(pair, sizeof(pair));
  explicit_bzero(credentials, sizeof(credentials));
  return m > 0 && static_cast<uint32_t>(m) < size ? 1 : 0;
}

CMVSocketTunnelTCP::~CMVSocketTunnelTCP() {
  Close();
  Wipe(m_password);
}

void CMVSocketTunnelTCP::SetTiming(const MVTunnelTiming& timing) {
  std::lock_guard<std::mutex> lock(m_cs);
  m_timing = timing;
}

uint32_t CMVSocketTunnelTCP::Flags() {
  std::lock_guard<std::mutex> lock(m_cs);
  return m_flags;
}

uint32_t CMVSocketTunnelTCP::Open(const MV_ADDR* relay) {
  if (relay == nullptr) return 0;
  Close();
  std::lock_guard<std::mutex> lock(m_cs);
  if (mvTunnelProxyInfo(kClass, &m_proxy, &m_addrProxy, &m_user, &m_password) == 0 ||
      m_leg.Open(m_proxy != 0 ? &m_addrProxy : relay, m_timing) == 0) {
    m_leg.Close();
    m_proxy = 0;
    m_addrProxy = MV_ADDR{};
    return 0;
  }
  m_relay = *relay;
  m_flags = MV_TUNNEL_TCP_OPENED;
  return 1;
}

void CMVSocketTunnelTCP::Close() {
  std::lock_guard<std::mutex> lock(m_cs);
  m_leg.Close();
  m_flags = 0;
  m_proxy = 0;
  m_addrProxy = m_relay = m_addrV4 = m_addrV6 = MV_ADDR{};
  m_answered = m_waiting = m_waitSince = 0;
}

uint32_t CMVSocketTunnelTCP::Connected(MV_SOCK_FD socket, uint32_t leg) {
  std::lock_guard<std::mutex> lock(m_cs);
  if (leg == 0 && m_leg.Is(socket) && (m_flags & MV_TUNNEL_TCP_CONNECTED) == 0 &&
      m_leg.CheckConnected() == MV_LEG_CONNECTED) {
    m_flags |= MV_TUNNEL_TCP_CONNECTED;
    Handshake();
  }
  if ((m_flags & MV_TUNNEL_TCP_CONNECTED) == 0) return 0;
  mvDebugTrace("CMVSocketTunnelTCP::Connected");
  return 1;
}

int32_t CMVSocketTunnelTCP::SendPxyReq() {
  mvDebugTrace("CMVSocketTunnelTCP::SendPxyReq begin");
  if (m_proxy == 0) {
    m_flags |= MV_TUNNEL_TCP_PXY_SENT | MV_TUNNEL_TCP_PXY_OK;
    return 1;
  }
  char request[MV_TUNNEL_REQUEST_BUF];
  if (mvTunnelConnectRequest(&m_relay, m_user, m_password, request, sizeof(request)) == 0) return -1;
  const int32_t r =
      m_leg.Put(reinterpret_cast<const uint8_t*>(request), static_cast<uint32_t>(std::strlen(request)), nullptr, 0);
  explicit_bzero(request, sizeof(request));
  if (r <= 0) return r < 0 ? -1 : 0;
  m_flags |= MV_TUNNEL_TCP_PXY_SENT;
  mvDebugTrace("CMVSocketTunnelTCP::SendPxyReq send head complete");
  return 1;
}

int32_t CMVSocketTunnelTCP::RecvPxyResp() {
  mvDebugTrace("CMVSocketTunnelTCP::RecvPxyResp begin");
  if (m_proxy == 0) {
    m_flags |= MV_TUNNEL_TCP_PXY_OK;
    return 1;
  }
  MV_TUNNEL_HEAD head;
  const int32_t r = m_leg.ReadHead(&head, kClass, "RecvPxyResp");
  if (r <= 0) return r;
  if (head.hasStatus == 0 || head.statusOk == 0) return -1;
  m_flags |= MV_TUNNEL_TCP_PXY_OK;
  return 1;
}

void CMVSocketTunnelTCP::SendAsk(uint8_t type) {
  uint8_t frame[MV_TUNNEL_HEADER_SIZE];
  mvTunnelFrameWrite(frame, 0, type, nullptr);
  m_leg.Put(frame, sizeof(frame), nullptr, 0);
}

void CMVSocketTunnelTCP::BecomeReady() {
  if (m_flags & MV_TUNNEL_TCP_READY) return;
  m_flags |= MV_TUNNEL_TCP_READY;
  if (m_flags & MV_TUNNEL_WANT_V4) SendAsk(MV_TUNNEL_ASK_V4);
  if (m_flags & MV_TUNNEL_WANT_V6) SendAsk(MV_TUNNEL_ASK_V6);
}

int32_t CMVSocketTunnelTCP::Handshake() {
  if ((m_flags & MV_TUNNEL_TCP_CONNECTED) == 0) return 0;
  if ((m_flags & MV_TUNNEL_TCP_PXY_SENT) == 0 && SendPxyReq() < 0) return -1;
  if (m_flags & MV_TUNNEL_TCP_PXY_OK) BecomeReady();
  return 1;
}

int32_t CMVSocketTunnelTCP::Send(MV_BUF* buf, const MV_ADDR* peer) {
  if (buf == nullptr || peer == nullptr || buf->data == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_cs);
  if ((m_flags & MV_TUNNEL_TCP_READY) == 0) {
    Handshake();
    return 0;
  }
  const uint32_t kind = mvAddrType(peer);
  if (kind == MV_ADDR_NONE) return 0;
  const uint32_t n = buf->length;
  // Without room in front the frame is built in a 2048-byte frame buffer.
  const uint32_t limit =
      buf->offset >= MV_TUNNEL_HEADER_SIZE ? MV_TUNNEL_PAYLOAD_MAX : MV_TUNNEL_PAYLOAD_MAX - MV_TUNNEL_HEADER_SIZE;
  if (n == 0 || n > limit || buf->offset > buf->size || n > buf->size - buf->offset) return 0;
  uint8_t head[MV_TUNNEL_HEADER_SIZE];
  mvTunnelFrameWrite(head, n, kind == MV_ADDR_IPV4 ? MV_TUNNEL_TO_V4 : MV_TUNNEL_TO_V6, peer);
  return m_leg.Put(head, sizeof(head), buf->data + buf->offset, n) == 1 ? static_cast<int32_t>(n) : 0;
}

uint32_t CMVSocketTunnelTCP::Receive(MV_BUF* buf, MV_ADDR* from, MV_SOCK_FD socket, uint32_t leg) {
  if (buf == nullptr || from == nullptr) return MV_TUNNEL_RECV_FAILED;
  std::lock_guard<std::mutex> lock(m_cs);
  if (!m_leg.Is(socket)) return MV_TUNNEL_RECV_NOTHING;
  if (m_leg.Broken()) return MV_TUNNEL_RECV_FAILED;
  if ((m_flags & MV_TUNNEL_TCP_CONNECTED) == 0) {
    return m_leg.CheckConnected() != MV_LEG_FAILED ? MV_TUNNEL_RECV_NOTHING : MV_TUNNEL_RECV_FAILED;
  }
  if ((m_flags & MV_TUNNEL_TCP_READY) == 0) {
    if ((m_flags & MV_TUNNEL_TCP_PXY_OK) == 0) {
      const int32_t r = RecvPxyResp();
      if (r < 0) return MV_TUNNEL_RECV_FAILED;
      if (r == 0) return MV_TUNNEL_RECV_NOTHING;
    }
    BecomeReady();
    // Frames that came with the proxy's answer are read at once.
    return MV_TUNNEL_RECV_NOTHING | (m_leg.FrameHeld() ? MV_TUNNEL_RECV_MORE : 0);
  }
  uint8_t type = 0;
  const uint32_t r = m_leg.ReadFrame(buf, from, &type, kClass);
  const uint32_t code = r & 0xFFFF;
  if (code == MV_TUNNEL_RECV_ADDR_V4) m_addrV4 = *from;
  if (code == MV_TUNNEL_RECV_ADDR_V6) m_addrV6 = *from;
  if (code >= MV_TUNNEL_RECV_DATA_V4) m_answered = 1;
  return r;
}

uint32_t CMVSocketTunnelTCP::GetAddr(uint32_t kind, MV_ADDR* addr) {
  if (addr == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_cs);
  if (!m_leg.IsOpen()) return 0;
  const MV_ADDR& known = kind != 0 ? m_addrV6 : m_addrV4;
  m_flags |= kind != 0 ? MV_TUNNEL_WANT_V6 : MV_TUNNEL_WANT_V4;
  if (Known(known)) {
    *addr = known;
    return 1;
  }
  if (m_flags & MV_TUNNEL_TCP_READY) SendAsk(kind != 0 ? MV_TUNNEL_ASK_V6 : MV_TUNNEL_ASK_V4);
  return 0;
}

uint32_t CMVSocketTunnelTCP::GetSocket(MV_SOCK_FD* out, uint32_t* count) {
  if (out == nullptr || count == nullptr || *count < 1) return 0;
  std::lock_guard<std::mutex> lock(m_cs);
  if (!m_leg.IsOpen()) return 0;
  out[0] = m_leg.Socket();
  *count = 1;
  return 1;
}

uint32_t CMVSocketTunnelTCP::TimerProc(uint32_t seconds) {
  std::lock_guard<std::mutex> lock(m_cs);
  if ((m_flags & MV_TUNNEL_TCP_CONNECTED) == 0) return 1;
  if ((m_flags & MV_TUNNEL_TCP_READY) != 0 && m_answered != 0) {
    m_waiting = 0;
    return 1;
  }
  if (Handshake() < 0) return 0;
  if (m_waiting == 0) {
    m_waiting = 1;
    m_waitSince = seconds;
    return 1;
  }
  if (seconds - m_waitSince >= m_timing.readySec) {
    mvDebugTrace("CMVSocketTunnelTCP::TimerProc, no answer, uFlags=%u", m_flags);
    return 0;
  }
  return 1;
}

uint32_t CMVSocketTunnelTCP::Flush(MV_SOCK_FD socket, uint32_t) {
  std::lock_guard<std::mutex> lock(m_cs);
  return m_leg.Is(socket) ? m_leg.Flush() : 1;
}

uint32_t CMVSocketTunnelTCP::Interest(MV_SOCK_FD socket) {
  std::lock_guard<std::mutex> lock(m_cs);
  if (!m_leg.Is(socket)) return 0;
  const bool write = (m_flags & MV_TUNNEL_TCP_CONNECTED) == 0 || m_leg.Waiting();
  m_leg.WriteWatched(write);
  return MV_SEL_READ | (write ? MV_SEL_WRITE : 0);
}

uint32_t CMVSocketTunnelTCP::TakeWriteRequest(MV_SOCK_FD* socket, uint32_t* leg) {
  std::lock_guard<std::mutex> lock(m_cs);
  if ((m_flags & MV_TUNNEL_TCP_CONNECTED) == 0 || m_leg.TakeWriteRequest() == 0) return 0;
  *socket = m_leg.Socket();
  *leg = 0;
  return 1;
}

uint32_t CMVSocketTunnelTCP::Answered() {
  std::lock_guard<std::mutex> lock(m_cs);
  return (m_flags & MV_TUNNEL_TCP_READY) != 0 && m_answered != 0 ? 1 : 0;
}
