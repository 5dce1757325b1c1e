/*
 * Joins two connections into one tunnel: the relay's frames arrive on the GET leg and the node's
 * frames leave on the POST leg. Handshake does the sending steps and RecvHandshake the reading
 * ones, in this order: proxy consent for GET, GET request, its response with the cookie, proxy
 * consent for POST, POST request. Finished steps leave bits in m_flags, so a repeated call goes on
 * from where the last one stopped.
 */
#include "p2p/transport/mv_socket_tunnel_http.h"

#include <cstdio>
#include <cstring>

#include "p2p/transport/mv_socket_tunnel_tcp.h"
#include "p2p/transport/mv_trace.h"

namespace {

constexpr const char* kClass = "CMVSocketTunnelHTTP";

// Position 0 is GET and 1 is POST, here and in the two tables below, matching MV_TUNNEL_LEG_GET
// and MV_TUNNEL_LEG_POST.
constexpr MVTunnelLayout kLayout = {
    kClass, MV_TUNNEL_HTTP_OPENED, MV_TUNNEL_HTTP_READY, 2, {MV_TUNNEL_HTTP_GET_CONNECTED, MV_TUNNEL_HTTP_POST_CONNECTED}};

constexpr uint32_t kPxySentBit[2] = {MV_TUNNEL_HTTP_PXY_SENT_GET, MV_TUNNEL_HTTP_PXY_SENT_POST};
constexpr uint32_t kPxyOkBit[2] = {MV_TUNNEL_HTTP_PXY_OK_GET, MV_TUNNEL_HTTP_PXY_OK_POST};

}  // namespace

CMVSocketTunnelHTTP::CMVSocketTunnelHTTP() : CMVSocketTunnelBase(kLayout, m_get, m_post, m_post) {}

// Close has to run while the legs and this class's ResetKind still exist; in the base destructor
// both are gone.
CMVSocketTunnelHTTP::~CMVSocketTunnelHTTP() { Close(); }

void CMVSocketTunnelHTTP::ResetKind() { m_cookie1 = m_cookie2 = 0; }

void CMVSocketTunnelHTTP::TraceSend() { mvDebugTrace("CMVSocketTunnelHTTP::Send begin"); }

uint32_t CMVSocketTunnelHTTP::Connected(MV_SOCK_FD socket, uint32_t leg) {
  std::lock_guard<std::mutex> lock(m_cs);
  mvDebugTrace("CMVSocketTunnelHTTP::Connected begin");
  MarkConnected(socket, leg);
  if (!AllConnected()) return 0;
  mvDebugTrace("CMVSocketTunnelHTTP::Connected both GET and POST");
  return 1;
}

int32_t CMVSocketTunnelHTTP::SendPxyReq(uint32_t leg) {
  return CMVSocketTunnelBase::SendPxyReq(leg, kPxySentBit[leg], kPxyOkBit[leg],
                                         leg == MV_TUNNEL_LEG_GET ? ", uGetOrPost=1" : ", uGetOrPost=0");
}

int32_t CMVSocketTunnelHTTP::RecvPxyResp(uint32_t leg) { return CMVSocketTunnelBase::RecvPxyResp(leg, kPxyOkBit[leg]); }

int32_t CMVSocketTunnelHTTP::SendGetReq() {
  mvDebugTrace("CMVSocketTunnelHTTP::SendGetReq begin");
  char host[64];
  char request[MV_TUNNEL_REQUEST_BUF];
  if (mvTunnelHostText(&m_relay, host, sizeof(host)) == 0) return -1;
  // The cookie is 0/0 because the relay has not given one yet.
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
  // Without a readable cookie the POST request could not be tied to this response, so the
  // handshake fails.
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
  // The huge length keeps the request body open, so frames queued later count as its content.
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

int32_t CMVSocketTunnelHTTP::Handshake() {
  // A result of 1 also covers having nothing to do or something to wait for; only -1 is a failure.
  if ((m_flags & MV_TUNNEL_HTTP_GET_CONNECTED) == 0 || (m_flags & MV_TUNNEL_HTTP_READY) != 0) return 1;
  if ((m_flags & MV_TUNNEL_HTTP_PXY_SENT_GET) == 0 && SendPxyReq(MV_TUNNEL_LEG_GET) < 0) return -1;
  if ((m_flags & MV_TUNNEL_HTTP_PXY_OK_GET) == 0) return 1;
  // POST needs the cookie, so nothing more is sent until the GET response has been read.
  if ((m_flags & MV_TUNNEL_HTTP_GET_SENT) == 0) return SendGetReq() < 0 ? -1 : 1;
  // The response and the POST connection may come in either order; whichever is last gets past
  // this line.
  if ((m_flags & MV_TUNNEL_HTTP_GET_RESPONSE) == 0 || (m_flags & MV_TUNNEL_HTTP_POST_CONNECTED) == 0) return 1;
  if ((m_flags & MV_TUNNEL_HTTP_PXY_SENT_POST) == 0 && SendPxyReq(MV_TUNNEL_LEG_POST) < 0) return -1;
  if ((m_flags & MV_TUNNEL_HTTP_PXY_OK_POST) == 0 || (m_flags & MV_TUNNEL_HTTP_POST_SENT) != 0) return 1;
  const int32_t r = SendPostReq();
  if (r < 0) return -1;
  // Ready comes after the POST head is queued, since Send's frames go into the same queue and must
  // follow it. With r at 0 the next call tries again.
  if (r == 1) BecomeReady();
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
  // What was just read may free the next request, such as GET after the proxy's 200 or POST after
  // the cookie.
  if (Handshake() < 0) return MV_TUNNEL_RECV_FAILED;
  // Frames that came with the GET response are read at once.
  return MV_TUNNEL_RECV_NOTHING | (leg == MV_TUNNEL_LEG_GET && m_get.FrameHeld() ? MV_TUNNEL_RECV_MORE : 0);
}

uint32_t CMVSocketTunnelHTTP::Receive(MV_BUF* buf, MV_ADDR* from, MV_SOCK_FD socket, uint32_t leg) {
  if (buf == nullptr || from == nullptr) return MV_TUNNEL_RECV_FAILED;
  std::lock_guard<std::mutex> lock(m_cs);
  mvDebugTrace("CMVSocketTunnelHTTP::Receive begin");
  const uint32_t early = ReceiveCheck(socket, leg);
  if (early != 0) return early;
  // The GET response is enough here, so frames are read even while the POST leg is still in its
  // handshake.
  if (leg == MV_TUNNEL_LEG_GET && (m_flags & MV_TUNNEL_HTTP_GET_RESPONSE) != 0) {
    mvDebugTrace("CMVSocketTunnelHTTP::Receive data");
    return ReadFrame(MV_TUNNEL_LEG_GET, buf, from);
  }
  if (leg == MV_TUNNEL_LEG_POST && (m_flags & MV_TUNNEL_HTTP_READY) != 0) {
    // Bytes arriving on the POST leg are not used but must be read, or the socket would stay
    // readable and its closing go unnoticed.
    return m_post.Discard() != 0 ? MV_TUNNEL_RECV_NOTHING : MV_TUNNEL_RECV_FAILED;
  }
  return RecvHandshake(leg);
}
