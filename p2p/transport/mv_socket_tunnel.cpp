/*
 * Does the wire-level work of the relay tunnels: frame headers, HTTP response heads, the host text
 * and a non-blocking connect, and on top of them the leg, one TCP connection with its buffers.
 * Open must come first, as it allocates those buffers. Put queues bytes and Flush sends what the
 * socket takes, the rest waiting between m_outHead and m_outLen. Input gathers between m_inPos and
 * m_inLen, where ReadHead takes the HTTP head and ReadFrame the frames behind it. A socket error
 * sets m_broken, which lasts until Close.
 */
#include "p2p/transport/mv_socket_tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "p2p/transport/mv_trace.h"

namespace {

bool Starts(const uint8_t* line, uint32_t len, const char* text) {
  const size_t n = std::strlen(text);
  return len >= n && std::memcmp(line, text, n) == 0;
}

// strtoul's reading of [p, end): leading blanks, then decimal digits;
// saturates at the largest u32.
uint32_t Decimal(const uint8_t* p, const uint8_t* end) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // Before each step v fits in 32 bits, so 64 bits have room for the next digit and the overflow
  // shows: 4294967296 returns 4294967295.
  uint64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

// Lengths and ports go high byte first: a len of 300 becomes 1 and 44. Only the low 16 bits of len
// are kept, and without a peer the address fields stay zero.
void mvTunnelFrameWrite(uint8_t* out, uint32_t len, uint8_t type, const MV_ADDR* peer) {
  MV_TUNNEL_FRAME f{};
  f.len[0] = static_cast<uint8_t>(len >> 8);
  f.len[1] = static_cast<uint8_t>(len);
  f.type = type;
  if (peer != nullptr) {
    std::memcpy(f.ip, peer->ip, sizeof(f.ip));
    f.port[0] = static_cast<uint8_t>(peer->port >> 8);
    f.port[1] = static_cast<uint8_t>(peer->port);
    f.port2[0] = static_cast<uint8_t>(peer->port2 >> 8);
    f.port2[1] = static_cast<uint8_t>(peer->port2);
  }
  std::memcpy(out, &f, sizeof(f));
}

// Needs sizeof(MV_TUNNEL_FRAME) readable bytes at in, at any alignment. Only ip, port and port2 of
// peer are written.
void mvTunnelFrameRead(const uint8_t* in, uint32_t* len, uint8_t* type, MV_ADDR* peer) {
  MV_TUNNEL_FRAME f;
  std::memcpy(&f, in, sizeof(f));
  *len = (static_cast<uint32_t>(f.len[0]) << 8) | f.len[1];
  *type = f.type;
  if (peer != nullptr) {
    std::memcpy(peer->ip, f.ip, sizeof(f.ip));
    peer->port = static_cast<uint16_t>((f.port[0] << 8) | f.port[1]);
    peer->port2 = static_cast<uint16_t>((f.port2[0] << 8) | f.port2[1]);
  }
}

// Starts again at the first byte on each call, so the caller keeps the text until the blank line
// is in; until then the result is 0. length includes that line: HTTP/1.1 200 OK gives 15 + 2 + 2 =
// 19. Only the first status line and the first cookie line count.
uint32_t mvTunnelHeadParse(const uint8_t* text, uint32_t len, MV_TUNNEL_HEAD* head) {
  *head = MV_TUNNEL_HEAD{};
  if (text == nullptr) return 0;
  uint32_t pos = 0;
  for (;;) {
    uint32_t i = pos;
    while (i + 1 < len && !(text[i] == '\r' && text[i + 1] == '\n')) ++i;
    if (i + 1 >= len) return 0;
    const uint8_t* line = text + pos;
    const uint32_t n = i - pos;
    if (n == 0) {
      head->length = i + 2;
      return 1;
    }
    if (head->hasStatus == 0 && n < MV_TUNNEL_HEAD_LINE_MAX && Starts(line, n, "HTTP/")) {
      head->hasStatus = 1;
      const uint8_t* blank = static_cast<const uint8_t*>(std::memchr(line, ' ', n));
      if (blank != nullptr) {
        const uint32_t rest = static_cast<uint32_t>(line + n - (blank + 1));
        head->statusOk = Starts(blank + 1, rest, "200") ? 1 : 0;
      }
    }
    if (head->hasCookie == 0 && n < MV_TUNNEL_HEAD_LINE_MAX && Starts(line, n, "mvRelay-Cookie:")) {
      head->hasCookie = 1;
      const uint8_t* colon = static_cast<const uint8_t*>(std::memchr(line, ':', n));
      const uint8_t* end = line + n;
      const uint8_t* slash =
          colon != nullptr ? static_cast<const uint8_t*>(std::memchr(colon, '/', end - colon)) : nullptr;
      // mvRelay-Cookie: 12/34 gives 12 and 34, as Decimal passes over the blank. Without a slash
      // hasCookie is set but cookieOk stays 0.
      if (slash != nullptr) {
        head->cookieOk = 1;
        head->cookie1 = Decimal(colon + 1, slash);
        head->cookie2 = Decimal(slash + 1, end);
      }
    }
    pos = i + 2;
  }
}

// IPv6 is written as eight unshortened hex groups, in brackets to keep the port apart: ::1 with
// port 443 gives [0:0:0:0:0:0:0:1]:443. Text that does not fit in size returns 0.
uint32_t mvTunnelHostText(const MV_ADDR* relay, char* out, uint32_t size) {
  int n;
  if (mvAddrType(relay) == MV_ADDR_IPV4) {
    const auto* b = reinterpret_cast<const uint8_t*>(&relay->ip[3]);
    n = std::snprintf(out, size, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], relay->port);
  } else {
    const auto* b = reinterpret_cast<const uint8_t*>(relay->ip);
    unsigned g[8];
    for (int i = 0; i < 8; ++i) g[i] = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];
    n = std::snprintf(out, size, "[%X:%X:%X:%X:%X:%X:%X:%X]:%u", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7],
                      relay->port);
  }
  return n > 0 && static_cast<uint32_t>(n) < size ? 1 : 0;
}

// Returns a non-blocking socket that the caller must close, or -1 with nothing left open.
int mvTunnelSockConnect(const MV_ADDR* target, const MVTunnelTiming& timing) {
  const uint32_t kind = mvAddrType(target);
  if (kind == MV_ADDR_NONE) return -1;
  const int family = kind == MV_ADDR_IPV4 ? AF_INET : AF_INET6;
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  const int one = 1;
  bool ok = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &timing.sendBuf, sizeof(timing.sendBuf)) == 0 &&
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
  if (ok && kind == MV_ADDR_IPV4) {
    ok = setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &timing.recvBuf, sizeof(timing.recvBuf)) == 0;
  }
  if (ok && kind == MV_ADDR_IPV6) ok = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) == 0;
  const int fl = ok ? fcntl(fd, F_GETFL) : -1;
  ok = fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
  if (ok) {
    int r;
    if (kind == MV_ADDR_IPV4) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = target->ip[3];
      sa.sin_port = htons(target->port);
      r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    } else {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      std::memcpy(&sa.sin6_addr, target->ip, sizeof(sa.sin6_addr));
      sa.sin6_port = htons(target->port);
      r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    // EINPROGRESS is the usual answer of a non-blocking connect; CheckConnected learns the outcome
    // later.
    ok = r == 0 || errno == EINPROGRESS;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// ---- leg ----

uint32_t CMVTunnelLeg::Open(const MV_ADDR* target, const MVTunnelTiming& timing) {
  Close();
  try {
    // Room for at least two full frames and a request, however small timing.outQueue is. The
    // vectors keep their size while open; the cursors say how much is in use.
    m_out.assign(std::max<uint32_t>(timing.outQueue, 2 * MV_TUNNEL_FRAME_MAX + MV_TUNNEL_REQUEST_BUF), 0);
    m_in.assign(MV_TUNNEL_STREAM_BUF, 0);
    m_align.assign(MV_TUNNEL_PAYLOAD_MAX, 0);
  } catch (const std::bad_alloc&) {
    Close();
    return 0;
  }
  m_fd = mvTunnelSockConnect(target, timing);
  if (m_fd < 0) {
    Close();
    return 0;
  }
  return 1;
}

void CMVTunnelLeg::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_broken = false;
  m_writeAsked = false;
  // Heads waiting in the queue may hold credentials.
  if (!m_out.empty()) explicit_bzero(m_out.data(), m_out.size());
  // Swapping with an empty vector frees the memory, which clear would not. ReadHead and ReadFrame
  // take an empty m_in as a closed leg.
  std::vector<uint8_t>().swap(m_out);
  std::vector<uint8_t>().swap(m_in);
  std::vector<uint8_t>().swap(m_align);
  m_outHead = m_outLen = 0;
  m_inPos = m_inLen = 0;
  m_skip = 0;
}

uint32_t CMVTunnelLeg::CheckConnected() {
  if (m_fd < 0) return 0;
  int err = 0;
  socklen_t len = sizeof(err);
  // Reading SO_ERROR also clears it, so the failure is kept in m_broken for later calls.
  if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    m_broken = true;
    return MV_LEG_FAILED;
  }
  // A readiness seen for an earlier socket of the same number says nothing
  // about this one: only a peer name proves the connect done.
  sockaddr_storage peer{};
  socklen_t plen = sizeof(peer);
  if (getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
    if (errno == ENOTCONN) return MV_LEG_CONNECTING;
    m_broken = true;
    return MV_LEG_FAILED;
  }
  return MV_LEG_CONNECTED;
}

// Queues a and b together or not at all, so that no partial message enters the stream. Returns 1
// when queued, though perhaps not yet sent, 0 when there is no room, and -1 on a closed or broken
// leg.
int32_t CMVTunnelLeg::Put(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb) {
  if (m_fd < 0 || m_broken) return -1;
  const uint32_t need = na + nb;
  const uint32_t cap = static_cast<uint32_t>(m_out.size());
  if (m_outLen - m_outHead + need > cap) return 0;
  // There is room, but not at the end. With cap 100, head 60, len 90 and need 40, the 30 waiting
  // bytes move to the front and the new ones end at 70.
  if (m_outLen + need > cap) {
    std::memmove(m_out.data(), m_out.data() + m_outHead, m_outLen - m_outHead);
    m_outLen -= m_outHead;
    m_outHead = 0;
  }
  if (na != 0) std::memcpy(m_out.data() + m_outLen, a, na);
  if (nb != 0) std::memcpy(m_out.data() + m_outLen + na, b, nb);
  m_outLen += need;
  return Flush() != 0 ? 1 : -1;
}

// Returns 0 only for a closed or broken leg. Bytes the socket will not take yet, even because the
// connect is still running, are no failure and stay queued.
uint32_t CMVTunnelLeg::Flush() {
  if (m_fd < 0 || m_broken) return 0;
  while (m_outHead < m_outLen) {
    const ssize_t n = send(m_fd, m_out.data() + m_outHead, m_outLen - m_outHead, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      m_outHead += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) break;
    m_broken = true;
    return 0;
  }
  if (m_outHead == m_outLen) m_outHead = m_outLen = 0;
  return 1;
}

// Asks once for a write watch; while m_writeAsked is set, further calls return 0.
uint32_t CMVTunnelLeg::TakeWriteRequest() {
  if (m_fd < 0 || !Waiting() || m_writeAsked) return 0;
  m_writeAsked = true;
  return 1;
}

// Moves held input to the front only when the rest of its frame would not fit behind it: with 80
// bytes missing and 50 free at the end it moves, with 100 free it does not. An incomplete header
// moves too, as the frame's length is still unknown.
void CMVTunnelLeg::Tidy() {
  const uint32_t held = m_inLen - m_inPos;
  if (held == 0) {
    m_inPos = m_inLen = 0;
    return;
  }
  if (m_inPos == 0) return;
  bool move = held < MV_TUNNEL_HEADER_SIZE;
  if (!move) {
    uint32_t n;
    uint8_t type;
    mvTunnelFrameRead(m_in.data() + m_inPos, &n, &type, nullptr);
    const uint32_t missing = MV_TUNNEL_HEADER_SIZE + n - held;
    move = static_cast<uint32_t>(m_in.size()) - m_inLen < missing;
  }
  if (move) {
    std::memmove(m_in.data(), m_in.data() + m_inPos, held);
    m_inPos = 0;
    m_inLen = held;
  }
}

int32_t CMVTunnelLeg::Fill(const char* cls) {
  const uint32_t room = static_cast<uint32_t>(m_in.size()) - m_inLen;
  // With no room recv would return 0 and look like a close by the peer, so a full buffer fails
  // here.
  if (m_fd < 0 || m_broken || room == 0) {
    mvDebugTrace("%s::Receive. connect reset, uSizeIdle=%u", cls, room);
    return -1;
  }
  for (;;) {
    const ssize_t n = recv(m_fd, m_in.data() + m_inLen, room, MSG_DONTWAIT);
    if (n > 0) {
      m_inLen += static_cast<uint32_t>(n);
      return static_cast<int32_t>(n);
    }
    if (n == 0) {
      mvDebugTrace("%s::Receive. connect reset, uSizeIdle=%u", cls, room);
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    mvDebugTrace("%s::Receive. recv failed, errno=%d, uSizeIdle=%u", cls, errno, room);
    m_broken = true;
    return -1;
  }
}

// Returns 1 once the whole head is taken, 0 when more must come, and -1 on failure or when the
// buffer is full without an end of head.
int32_t CMVTunnelLeg::ReadHead(MV_TUNNEL_HEAD* head, const char* cls, const char* step) {
  if (m_in.empty()) return -1;
  Tidy();
  // One byte stays free, as for a terminator.
  if (m_inLen + 1 >= m_in.size()) return -1;
  const uint32_t room = static_cast<uint32_t>(m_in.size()) - m_inLen - 1;
  ssize_t n;
  do {
    n = recv(m_fd, m_in.data() + m_inLen, room, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    if (n < 0) m_broken = true;
    return -1;
  }
  if (n > 0) m_inLen += static_cast<uint32_t>(n);
  const uint8_t* text = m_in.data() + m_inPos;
  const uint32_t held = m_inLen - m_inPos;
  const uint32_t done = mvTunnelHeadParse(text, held, head);
  mvDebugTrace("%s::%s Head=%.*s", cls, step, static_cast<int>(done != 0 ? head->length : held),
               reinterpret_cast<const char*>(text));
  if (done == 0) return m_inLen + 1 >= m_in.size() ? -1 : 0;
  // Bytes behind the head stay in the buffer, where ReadFrame finds them.
  m_inPos += head->length;
  return 1;
}

// Reads once and drops what came; 0 means the peer has closed or the leg failed.
uint32_t CMVTunnelLeg::Discard() {
  uint8_t junk[MV_TUNNEL_PAYLOAD_MAX];
  if (m_fd < 0 || m_broken) return 0;
  ssize_t n;
  do {
    n = recv(m_fd, junk, sizeof(junk), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return 1;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
  return 0;
}

// Tells whether ReadFrame can get further without the socket. An oversized frame counts as soon as
// its header is in, because its bytes are skipped and not gathered.
bool CMVTunnelLeg::FrameHeld() const {
  const uint32_t held = m_inLen - m_inPos;
  if (m_skip != 0 || held < MV_TUNNEL_HEADER_SIZE) return m_skip != 0 && held != 0;
  uint32_t n;
  uint8_t type;
  mvTunnelFrameRead(m_in.data() + m_inPos, &n, &type, nullptr);
  return n > MV_TUNNEL_PAYLOAD_MAX || held >= MV_TUNNEL_HEADER_SIZE + n;
}

void CMVTunnelLeg::SkipHeld() {
  // A skip can span several reads: with 3000 to skip and 1200 held, 1800 stay in m_skip for the
  // next fill.
  const uint32_t take = std::min(m_skip, m_inLen - m_inPos);
  m_inPos += take;
  m_skip -= take;
  if (m_inPos == m_inLen) m_inPos = m_inLen = 0;
}

// Hands out at most one frame per call and reads the socket at most once. The payload in out
// points into m_in or m_align and holds only until the next read or Close.
uint32_t CMVTunnelLeg::ReadFrame(MV_BUF* out, MV_ADDR* from, uint8_t* type, const char* cls) {
  if (m_in.empty()) return MV_TUNNEL_RECV_FAILED;
  SkipHeld();
  if (!FrameHeld()) {
    Tidy();
    if (Fill(cls) < 0) return MV_TUNNEL_RECV_FAILED;
    SkipHeld();
  }
  for (;;) {
    const uint32_t held = m_inLen - m_inPos;
    if (m_skip != 0 || held < MV_TUNNEL_HEADER_SIZE) return MV_TUNNEL_RECV_NOTHING;
    uint32_t n;
    uint8_t t;
    MV_ADDR peer{};
    const uint8_t* frame = m_in.data() + m_inPos;
    mvTunnelFrameRead(frame, &n, &t, &peer);
    if (n > MV_TUNNEL_PAYLOAD_MAX) {
      // Nothing marks the start of a frame, so an unwanted one must be passed over to its exact
      // end to find the next header.
      m_skip = MV_TUNNEL_HEADER_SIZE + n;
      SkipHeld();
      continue;
    }
    if (held < MV_TUNNEL_HEADER_SIZE + n) return MV_TUNNEL_RECV_NOTHING;
    // Moved on before the type is looked at, so that a frame dropped by continue is consumed as
    // well.
    m_inPos += MV_TUNNEL_HEADER_SIZE + n;
    uint32_t code;
    if (t == MV_TUNNEL_FROM_V4 || t == MV_TUNNEL_FROM_V6) {
      if (n < MV_TUNNEL_PAYLOAD_MIN) continue;
      uint8_t* payload = const_cast<uint8_t*>(frame) + MV_TUNNEL_HEADER_SIZE;
      // The payload is handed out on a 4-byte boundary, whatever the lengths of earlier frames.
      if (reinterpret_cast<uintptr_t>(payload) % 4 != 0) {
        std::memcpy(m_align.data(), payload, n);
        payload = m_align.data();
      }
      *out = MV_BUF{payload, 0, n, n, 0};
      code = t == MV_TUNNEL_FROM_V4 ? MV_TUNNEL_RECV_DATA_V4 : MV_TUNNEL_RECV_DATA_V6;
    } else if (t == MV_TUNNEL_ADDR_V4 || t == MV_TUNNEL_ADDR_V6) {
      code = t == MV_TUNNEL_ADDR_V4 ? MV_TUNNEL_RECV_ADDR_V4 : MV_TUNNEL_RECV_ADDR_V6;
    } else {
      continue;
    }
    *from = peer;
    *type = t;
    if (FrameHeld()) code |= MV_TUNNEL_RECV_MORE;
    return code;
  }
}
