#include "p2p/transport/mv_socket_tunnel_http.h"

#include <cstdio>
#include <cstring>

#include "p2p/transport/mv_socket_tunnel_tcp.h"
#include "p2p/transport/mv_trace.h"

namespace {

constexpr const char* kClass = "CMVSocketTunnelHTTP";

bool Known(const MV_ADDR& a) { return a.ip[0] != 0 || a.ip[1] != 0 || a.ip[2] != 0 || a.ip[3] != 0; }

void Wipe(CMVStr& s) {
  if (s.Length() > 0) explicit_bzero(const_cast<char*>(s.Str()), s.Length());
  s.Clear();
}

constexpr uint32_t kConnectedBit[2] = {MV_TUNNEL_HTTP_GET_CONNECTED, MV_TUNNEL_HTTP_POST_CONNECTED};
constexpr uint32_t kPxySentBit[2] = {MV_TUNNEL_HTTP_PXY_SENT_GET, MV_TUNNEL_HTTP_PXY_SENT_POST};
constexpr uint32_t kPxyOkBit[2] = {MV_TUNNEL_HTTP_PXY_OK_GET, MV_TUNNEL_HTTP_PXY_OK_POST};

}  // namespace

CMVSocketTunnelHTTP::~CMVSocketTunnelHTTP() {
  Close();
  Wipe(m_password);
}

void CMVSocketTunnelHTTP::SetTiming(const MVTunnelTiming& timing) {
  std::lock_guard<std::mutex> lock(m_cs);
  m_timing = timing;
}

uint32_t CMVSocketTunnelHTTP::Flags() {
  std::lock_guard<std::mutex> lock(m_cs);
  return m_flags;
}

uint32_t CMVSocketTunnelHTTP::Open(const MV_ADDR* relay) {
  if (relay == nullptr) return 0;
  Close();
  std::lock_guard<std::mutex> lock(m_cs);
  const MV_ADDR* target = relay;
  bool ok = mvTunnelProxyInfo(kClass, &m_proxy, &m_addrProxy, &m_user, &m_password) != 0;
  if (ok && m_proxy != 0) target = &m_addrProxy;
  ok = ok && m_get.Open(target, m_timing) != 0 && m_post.Open(target, m_timing) != 0;
  if (!ok) {
    m_get.Close();
    m_post.Close();
    m_proxy = 0;
    m_addrProxy = MV_ADDR{};
    return 0;
  }
  m_relay = *relay;
  m_flags = MV_TUNNEL_HTTP_OPENED;
  return 1;
}

void CMVSocketTunnelHTTP::Close() {
  std::lock_guard<std::mutex> lock(m_cs);
  m_get.Close();
  m_post.Close();
  m_flags = 0;
  m_proxy = 0;
  m_addrProxy = m_relay = m_addrV4 = m_addrV6 = MV_ADDR{};
  m_cookie1 = m_cookie2 = 0;
  m_answered = m_waiting = m_waitSince = 0;
}

uint32_t CMVSocketTunnelHTTP::Connected(MV_SOCK_FD socket, uint32_t leg) {
  std::lock_guard<std::mutex> lock(m_cs);
  mvDebugTrace("CMVSocketTunnelHTTP::Connected begin");
  if (leg <= MV_TUNNEL_LEG_POST && Leg(leg).Is(socket) && (m_flags & kConnectedBit[leg]) == 0 &&
      Leg(leg).CheckConnected() == MV_LEG_CONNECTED) {
    m_flags |= kConnectedBit[leg];
    Handshake();
  }
  const uint32_t both = MV_TUNNEL_HTTP_GET_CONNECTED | MV_TUNNEL_HTTP_POST_CONNECTED;
  if ((m_flags & both) != both) return 0;
  mvDebugTrace("CMVSocketTunnelHTTP::Connected both GET and POST");
  return 1;
}

int32_t CMVSocketTunnelHTTP::SendPxyReq(uint32_t leg) {
  mvDebugTrace("CMVSocketTunnelHTTP::SendPxyReq begin");
  if (m_proxy == 0) {
    m_flags |= kPxySentBit[leg] | kPxyOkBit[leg];
    return 1;
  }
  char request[MV_TUNNEL_REQUEST_BUF];
  if (mvTunnelConnectRequest(&m_relay, m_user, m_password, request, sizeof(request)) == 0) return -1;
  const int32_t r =
      Leg(leg).Put(reinterpret_cast<const uint8_t*>(request), static_cast<uint32_t>(std::strlen(request)), nullptr, 0);
  explicit_bzero(request, sizeof(request));
  if (r <= 0) return r < 0 ? -1 : 0;
  m_flags |= kPxySentBit[leg];
  mvDebugTrace("CMVSocketTunnelHTTP::SendPxyReq send head complete, uGetOrPost=%u", leg == MV_TUNNEL_LEG_GET ? 1 : 0);
  return 1;
}

int32_t CMVSocketTunnelHTTP::RecvPxyResp(uint32_t leg) {
  mvDebugTrace("CMVSocketTunnelHTTP::RecvPxyResp begin");
  if (m_proxy == 0) {
    m_flags |= kPxyOkBit[leg];
    return 1;
  }
  MV_TUNNEL_HEAD head;
  const int32_t r = Leg(leg).ReadHead(&head, kClass, "RecvPxyResp");
  if (r <= 0) return r;
  if (head.hasStatus == 0 || head.statusOk == 0) return -1;
  m_flags |= kPxyOkBit[leg];
  return 1;
}

int32_t CMVSocketTunnelHTTP::SendGetReq() {
  mvDebugTrace("CMVSocketTunnelHTTP::SendGetReq begin");
  char host[64];
  char request[MV_TUNNEL_REQUEST_BUF];
  if (mvTunnelHostText(&m_relay, host, sizeof(host)) == 0) return -1;
  const int n = std::snprintf(request, sizeof(request),
                              "GET / HTTP/1.1\r\nHost:%s\r\nAccept:*/*\r\nUser-Agent:mvTunnel client 1.0\r\n"
                              "Content-Type:*/*\r\nContent-Length:0\r\nmvRelay-Cookie:0/0\r\n\r\n",
                              host);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(request)) return -1;
  const int32_t r = m_get.Put(reinterpret_cast<const uint8_t*>(request), static_cast<uint32_t>(n), nullptr, 0);
  if (r <= 0) return r < 0 ? -1 : 0;
  m_flags |= MV_TUNNEL_HTTP_GET_SENT;
  mvDebugTrace("CMVSocketTunnelHTTP::SendGetReq send head complete");
  return 1;
}

int32_t CMVSocketTunnelHTTP::RecvGetResp() {
  mvDebugTrace("CMVSocketTunnelHTTP::RecvGetResp begin");
  MV_TUNNEL_HEAD head;
  const int32_t r = m_get.ReadHead(&head, kClass, "RecvGetResp");
  if (r <= 0) return r;
  if (head.hasCookie == 0 || head.cookieOk == 0) return -1;
  m_cookie1 = head.cookie1;
  m_cookie2 = head.cookie2;
  m_flags |= MV_TUNNEL_HTTP_GET_RESPONSE;
  mvDebugTrace("CMVSocketTunnelHTTP::RecvGetResp Recv head complete, uSessCookie=%u", m_cookie2);
  return 1;
}

int32_t CMVSocketTunnelHTTP::SendPostReq() {
  mvDebugTrace("CMVSocketTunnelHTTP::SendPostReq begin");
  char host[64];
  char request[MV_TUNNEL_REQUEST_BUF];
  if (mvTunnelHostText(&m_relay, host, sizeof(host)) == 0) return -1;
  const int n = std::snprintf(request, sizeof(request),
                              "POST / HTTP/1.1\r\nHost:%s\r\nAccept:*/*\r\nUser-Agent:mvTunnel client 1.0\r\n"
                              "Content-Type:*/*\r\nContent-Length:1000000000000\r\nmvRelay-Cookie:%u/%u\r\n\r\n",
                              host, m_cookie1, m_cookie2);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(request)) return -1;
  mvDebugTrace("CMVSocketTunnelHTTP::SendPostReq head=%s", request);
  const int32_t r = m_post.Put(reinterpret_cast<const uint8_t*>(request), static_cast<uint32_t>(n), nullptr, 0);
  if (r <= 0) return r < 0 ? -1 : 0;
  m_flags |= MV_TUNNEL_HTTP_POST_SENT;
  mvDebugTrace("CMVSocketTunnelHTTP::SendPostReq send post head complete");
  return 1;
}

void CMVSocketTunnelHTTP::SendAsk(uint8_t type) {
  uint8_t frame[MV_TUNNEL_HEADER_SIZE];
  mvTunnelFrameWrite(frame, 0, type, nullptr);
  m_post.Put(frame, sizeof(frame), nullptr, 0);
}

int32_t CMVSocketTunnelHTTP::Handshake() {
  if ((m_flags & MV_TUNNEL_HTTP_GET_CONNECTED) == 0 || (m_flags & MV_TUNNEL_HTTP_READY) != 0) return 1;
  if ((m_flags & MV_TUNNEL_HTTP_PXY_SENT_GET) == 0 && SendPxyReq(MV_TUNNEL_LEG_GET) < 0) return -1;
  if ((m_flags & MV_TUNNEL_HTTP_PXY_OK_GET) == 0) return 1;
  if ((m_flags & MV_TUNNEL_HTTP_GET_SENT) == 0) return SendGetReq() < 0 ? -1 : 1;
  if ((m_flags & MV_TUNNEL_HTTP_GET_RESPONSE) == 0 || (m_flags & MV_TUNNEL_HTTP_POST_CONNECTED) == 0) return 1;
  if ((m_flags & MV_TUNNEL_HTTP_PXY_SENT_POST) == 0 && SendPxyReq(MV_TUNNEL_LEG_POST) < 0) return -1;
  if ((m_flags & MV_TUNNEL_HTTP_PXY_OK_POST) == 0 || (m_flags & MV_TUNNEL_HTTP_POST_SENT) != 0) return 1;
  const int32_t r = SendPostReq();
  if (r < 0) return -1;
  if (r == 1) {
    m_flags |= MV_TUNNEL_HTTP_READY;
    if (m_flags & MV_TUNNEL_WANT_V4) SendAsk(MV_TUNNEL_ASK_V4);
    if (m_flags & MV_TUNNEL_WANT_V6) SendAsk(MV_TUNNEL_ASK_V6);
  }
  return 1;
}

uint32_t CMVSocketTunnelHTTP::RecvHandshake(uint32_t leg) {
  int32_t r;
  if (leg == MV_TUNNEL_LEG_GET) {
    r = (m_flags & MV_TUNNEL_HTTP_PXY_OK_GET) == 0 ? RecvPxyResp(MV_TUNNEL_LEG_GET) : RecvGetResp();
  } else if ((m_flags & MV_TUNNEL_HTTP_GET_RESPONSE) != 0 && (m_flags & MV_TUNNEL_HTTP_PXY_SENT_POST) != 0 &&
             (m_flags & MV_TUNNEL_HTTP_PXY_OK_POST) == 0) {
    r = RecvPxyResp(MV_TUNNEL_LEG_POST);
  } else {
    return m_post.Discard() != 0 ? MV_TUNNEL_RECV_NOTHING : MV_TUNNEL_RECV_FAILED;
  }
  if (r < 0) return MV_TUNNEL_RECV_FAILED;
  if (r == 0) return MV_TUNNEL_RECV_NOTHING;
  if (Handshake() < 0) return MV_TUNNEL_RECV_FAILED;
  // Frames that came with the GET response are read at once.
  return MV_TUNNEL_RECV_NOTHING | (leg == MV_TUNNEL_LEG_GET && m_get.FrameHeld() ? MV_TUNNEL_RECV_MORE : 0);
}

int32_t CMVSocketTunnelHTTP::Send(MV_BUF* buf, const MV_ADDR* peer) {
  if (buf == nullptr || peer == nullptr || buf->data == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_cs);
  mvDebugTrace("CMVSocketTunnelHTTP::Send begin");
  if ((m_flags & MV_TUNNEL_HTTP_READY) == 0) {
    Handshake();
    return 0;
  }
  const uint32_t kind = mvAddrType(peer);
  if (kind == MV_ADDR_NONE) return 0;
  const uint32_t n = buf->length;
  const uint32_t limit =
      buf->offset >= MV_TUNNEL_HEADER_SIZE ? MV_TUNNEL_PAYLOAD_MAX : MV_TUNNEL_PAYLOAD_MAX - MV_TUNNEL_HEADER_SIZE;
  if (n == 0 || n > limit || buf->offset > buf->size || n > buf->size - buf->offset) return 0;
  uint8_t head[MV_TUNNEL_HEADER_SIZE];
  mvTunnelFrameWrite(head, n, kind == MV_ADDR_IPV4 ? MV_TUNNEL_TO_V4 : MV_TUNNEL_TO_V6, peer);
  return m_post.Put(head, sizeof(head), buf->data + buf->offset, n) == 1 ? static_cast<int32_t>(n) : 0;
}

uint32_t CMVSocketTunnelHTTP::Receive(MV_BUF* buf, MV_ADDR* from, MV_SOCK_FD socket, uint32_t leg) {
  if (buf == nullptr || from == nullptr) return MV_TUNNEL_RECV_FAILED;
  std::lock_guard<std::mutex> lock(m_cs);
  mvDebugTrace("CMVSocketTunnelHTTP::Receive begin");
  if (leg > MV_TUNNEL_LEG_POST || !Leg(leg).Is(socket)) return MV_TUNNEL_RECV_NOTHING;
  CMVTunnelLeg& l = Leg(leg);
  if (l.Broken()) return MV_TUNNEL_RECV_FAILED;
  if ((m_flags & kConnectedBit[leg]) == 0) {
    return l.CheckConnected() != MV_LEG_FAILED ? MV_TUNNEL_RECV_NOTHING : MV_TUNNEL_RECV_FAILED;
  }
  if (leg == MV_TUNNEL_LEG_GET && (m_flags & MV_TUNNEL_HTTP_GET_RESPONSE) != 0) {
    mvDebugTrace("CMVSocketTunnelHTTP::Receive data");
    uint8_t type = 0;
    const uint32_t r = m_get.ReadFrame(buf, from, &type, kClass);
    const uint32_t code = r & 0xFFFF;
    if (code == MV_TUNNEL_RECV_ADDR_V4) m_addrV4 = *from;
    if (code == MV_TUNNEL_RECV_ADDR_V6) m_addrV6 = *from;
    if (code >= MV_TUNNEL_RECV_DATA_V4) m_answered = 1;
    return r;
  }
  if (leg == MV_TUNNEL_LEG_POST && (m_flags & MV_TUNNEL_HTTP_READY) != 0) {
    return m_post.Discard() != 0 ? MV_TUNNEL_RECV_NOTHING : MV_TUNNEL_RECV_FAILED;
  }
  return RecvHandshake(leg);
}

uint32_t CMVSocketTunnelHTTP::GetAddr(uint32_t kind, MV_ADDR* addr) {
  if (addr == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_cs);
  if (!m_post.IsOpen()) return 0;
  const MV_ADDR& known = kind != 0 ? m_addrV6 : m_addrV4;
  m_flags |= kind != 0 ? MV_TUNNEL_WANT_V6 : MV_TUNNEL_WANT_V4;
  if (Known(known)) {
    *addr = known;
    return 1;
  }
  if (m_flags & MV_TUNNEL_HTTP_READY) SendAsk(kind != 0 ? MV_TUNNEL_ASK_V6 : MV_TUNNEL_ASK_V4);
  return 0;
}

uint32_t CMVSocketTunnelHTTP::GetSocket(MV_SOCK_FD* out, uint32_t* count) {
  if (out == nullptr || count == nullptr || *count < 2) return 0;
  std::lock_guard<std::mutex> lock(m_cs);
  if (!m_get.IsOpen() || !m_post.IsOpen()) return 0;
  out[0] = m_get.Socket();
  out[1] = m_post.Socket();
  *count = 2;
  return 1;
}

uint32_t CMVSocketTunnelHTTP::TimerProc(uint32_t seconds) {
  std::lock_guard<std::mutex> lock(m_cs);
  const uint32_t both = MV_TUNNEL_HTTP_GET_CONNECTED | MV_TUNNEL_HTTP_POST_CONNECTED;
  if ((m_flags & MV_TUNNEL_HTTP_READY) != 0 && m_answered != 0) {
    m_waiting = 0;
    return 1;
  }
  if ((m_flags & both) != both) return 1;
  if (Handshake() < 0) return 0;
  if (m_waiting == 0) {
    m_waiting = 1;
    m_waitSince = seconds;
    return 1;
  }
  if (seconds - m_waitSince >= m_timing.readySec) {
    mvDebugTrace("CMVSocketTunnelHTTP::TimerProc, no answer, uFlags=%u", m_flags);
    return 0;
  }
  return 1;
}

uint32_t CMVSocketTunnelHTTP::Flush(MV_SOCK_FD socket, uint32_t leg) {
  std::lock_guard<std::mutex> lock(m_cs);
  if (leg > MV_TUNNEL_LEG_POST || !Leg(leg).Is(socket)) return 1;
  return Leg(leg).Flush();
}

uint32_t CMVSocketTunnelHTTP::Interest(MV_SOCK_FD socket) {
  std::lock_guard<std::mutex> lock(m_cs);
  for (uint32_t leg = 0; leg <= MV_TUNNEL_LEG_POST; ++leg) {
    CMVTunnelLeg& l = Leg(leg);
    if (!l.Is(socket)) continue;
    const bool write = (m_flags & kConnectedBit[leg]) == 0 || l.Waiting();
    l.WriteWatched(write);
    return MV_SEL_READ | (write ? MV_SEL_WRITE : 0);
  }
  return 0;
}

uint32_t CMVSocketTunnelHTTP::TakeWriteRequest(MV_SOCK_FD* socket, uint32_t* leg) {
  std::lock_guard<std::mutex> lock(m_cs);
  for (uint32_t i = 0; i <= MV_TUNNEL_LEG_POST; ++i) {
    if ((m_flags & kConnectedBit[i]) == 0 || Leg(i).TakeWriteRequest() == 0) continue;
    *socket = Leg(i).Socket();
    *leg = i;
    return 1;
  }
  return 0;
}

uint32_t CMVSocketTunnelHTTP::Answered() {
  std::lock_guard<std::mutex> lock(m_cs);
  return (m_flags & MV_TUNNEL_HTTP_READY) != 0 && m_answered != 0 ? 1 : 0;
}
