/*
 * Takes a relay tunnel from Open to Close and leaves the handshake in between to the derived kind.
 * Open starts the legs, MarkConnected notes each finished connect, and Handshake, called again
 * from Send and TimerProc, moves on until BecomeReady lets frames out through m_out. Progress is
 * kept as bits in m_flags, so a step that could not run is tried again at a later call. The public
 * methods take m_cs, which is not recursive, so hooks and protected helpers run with it held and
 * must not call them.
 */
#include "p2p/transport/mv_socket_tunnel_base.h"

#include <cstring>

#include "p2p/transport/mv_socket_tunnel_tcp.h"
#include "p2p/transport/mv_trace.h"

namespace {

bool Known(const MV_ADDR& a) { return a.ip[0] != 0 || a.ip[1] != 0 || a.ip[2] != 0 || a.ip[3] != 0; }

}  // namespace

void mvTunnelWipe(CMVStr& s) {
  if (s.Length() > 0) explicit_bzero(const_cast<char*>(s.Str()), s.Length());
  s.Clear();
}

// The legs are members of the derived class and are not constructed yet, so only their addresses
// may be taken here.
CMVSocketTunnelBase::CMVSocketTunnelBase(const MVTunnelLayout& layout, CMVTunnelLeg& first, CMVTunnelLeg& second,
                                         CMVTunnelLeg& out)
    : m_layout(layout), m_legs{&first, &second}, m_out(out) {}

// The legs are already destroyed at this point, so the derived destructors must call Close
// themselves.
CMVSocketTunnelBase::~CMVSocketTunnelBase() { mvTunnelWipe(m_password); }

void CMVSocketTunnelBase::SetTiming(const MVTunnelTiming& timing) {
  std::lock_guard<std::mutex> lock(m_cs);
  m_timing = timing;
}

uint32_t CMVSocketTunnelBase::Flags() {
  std::lock_guard<std::mutex> lock(m_cs);
  return m_flags;
}

uint32_t CMVSocketTunnelBase::Open(const MV_ADDR* relay) {
  if (relay == nullptr) return 0;
  // Close locks m_cs itself, so it has to run before the lock below, or the thread would block on
  // itself.
  Close();
  std::lock_guard<std::mutex> lock(m_cs);
  bool ok = mvTunnelProxyInfo(m_layout.cls, &m_proxy, &m_addrProxy, &m_user, &m_password) != 0;
  const MV_ADDR* target = ok && m_proxy != 0 ? &m_addrProxy : relay;
  for (uint32_t i = 0; ok && i < m_layout.legCount; ++i) ok = m_legs[i]->Open(target, m_timing) != 0;
  if (!ok) {
    for (uint32_t i = 0; i < m_layout.legCount; ++i) m_legs[i]->Close();
    m_proxy = 0;
    m_addrProxy = MV_ADDR{};
    return 0;
  }
  m_relay = *relay;
  m_flags = m_layout.opened;
  return 1;
}

void CMVSocketTunnelBase::Close() {
  std::lock_guard<std::mutex> lock(m_cs);
  for (uint32_t i = 0; i < m_layout.legCount; ++i) m_legs[i]->Close();
  m_flags = 0;
  m_proxy = 0;
  m_addrProxy = m_relay = m_addrV4 = m_addrV6 = MV_ADDR{};
  ResetKind();
  m_answered = m_waiting = m_waitSince = 0;
}

bool CMVSocketTunnelBase::AllConnected() const {
  for (uint32_t i = 0; i < m_layout.legCount; ++i) {
    if ((m_flags & m_layout.connected[i]) == 0) return false;
  }
  return true;
}

void CMVSocketTunnelBase::MarkConnected(MV_SOCK_FD socket, uint32_t leg) {
  // An event for a socket the leg no longer holds fails the Is check, and a second event finds the
  // bit set, so a leg's connect is counted once.
  if (leg < m_layout.legCount && m_legs[leg]->Is(socket) && (m_flags & m_layout.connected[leg]) == 0 &&
      m_legs[leg]->CheckConnected() == MV_LEG_CONNECTED) {
    m_flags |= m_layout.connected[leg];
    Handshake();
  }
}

uint32_t CMVSocketTunnelBase::ReceiveCheck(MV_SOCK_FD socket, uint32_t leg) {
  if (leg >= m_layout.legCount || !m_legs[leg]->Is(socket)) return MV_TUNNEL_RECV_NOTHING;
  CMVTunnelLeg& l = *m_legs[leg];
  if (l.Broken()) return MV_TUNNEL_RECV_FAILED;
  if ((m_flags & m_layout.connected[leg]) == 0) {
    return l.CheckConnected() != MV_LEG_FAILED ? MV_TUNNEL_RECV_NOTHING : MV_TUNNEL_RECV_FAILED;
  }
  return 0;
}

int32_t CMVSocketTunnelBase::SendPxyReq(uint32_t leg, uint32_t sentBit, uint32_t okBit, const char* note) {
  mvDebugTrace("%s::SendPxyReq begin", m_layout.cls);
  // Without a proxy both bits are set, so the handshake passes straight on as if the proxy had
  // agreed.
  if (m_proxy == 0) {
    m_flags |= sentBit | okBit;
    return 1;
  }
  char request[MV_TUNNEL_REQUEST_BUF];
  if (mvTunnelConnectRequest(&m_relay, m_user, m_password, request, sizeof(request)) == 0) return -1;
  const int32_t r = m_legs[leg]->Put(reinterpret_cast<const uint8_t*>(request),
                                     static_cast<uint32_t>(std::strlen(request)), nullptr, 0);
  explicit_bzero(request, sizeof(request));
  // On 0 nothing was queued and sentBit stays clear, so the next Handshake call builds and queues
  // the request again.
  if (r <= 0) return r < 0 ? -1 : 0;
  m_flags |= sentBit;
  mvDebugTrace("%s::SendPxyReq send head complete%s", m_layout.cls, note);
  return 1;
}

int32_t CMVSocketTunnelBase::RecvPxyResp(uint32_t leg, uint32_t okBit) {
  mvDebugTrace("%s::RecvPxyResp begin", m_layout.cls);
  if (m_proxy == 0) {
    m_flags |= okBit;
    return 1;
  }
  MV_TUNNEL_HEAD head;
  const int32_t r = m_legs[leg]->ReadHead(&head, m_layout.cls, "RecvPxyResp");
  if (r <= 0) return r;
  if (head.hasStatus == 0 || head.statusOk == 0) return -1;
  m_flags |= okBit;
  return 1;
}

// An ask is a bare 24-byte header. One lost to a full queue is not reported; GetAddr asks again on
// its next call while the address is unknown.
void CMVSocketTunnelBase::SendAsk(uint8_t type) {
  uint8_t frame[MV_TUNNEL_HEADER_SIZE];
  mvTunnelFrameWrite(frame, 0, type, nullptr);
  m_out.Put(frame, sizeof(frame), nullptr, 0);
}

void CMVSocketTunnelBase::BecomeReady() {
  if (m_flags & m_layout.ready) return;
  m_flags |= m_layout.ready;
  if (m_flags & MV_TUNNEL_WANT_V4) SendAsk(MV_TUNNEL_ASK_V4);
  if (m_flags & MV_TUNNEL_WANT_V6) SendAsk(MV_TUNNEL_ASK_V6);
}

uint32_t CMVSocketTunnelBase::ReadFrame(uint32_t leg, MV_BUF* buf, MV_ADDR* from) {
  uint8_t type = 0;
  const uint32_t r = m_legs[leg]->ReadFrame(buf, from, &type, m_layout.cls);
  // The low half is the result: 0x10004 gives 4, so the IPv4 address is kept, while r still
  // carries the MORE bit to the caller. Codes 0 and 1 mean no frame and leave m_answered alone.
  const uint32_t code = r & 0xFFFF;
  if (code == MV_TUNNEL_RECV_ADDR_V4) m_addrV4 = *from;
  if (code == MV_TUNNEL_RECV_ADDR_V6) m_addrV6 = *from;
  if (code >= MV_TUNNEL_RECV_DATA_V4) m_answered = 1;
  return r;
}

int32_t CMVSocketTunnelBase::Send(MV_BUF* buf, const MV_ADDR* peer) {
  if (buf == nullptr || peer == nullptr || buf->data == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_cs);
  TraceSend();
  if ((m_flags & m_layout.ready) == 0) {
    Handshake();
    return 0;
  }
  const uint32_t kind = mvAddrType(peer);
  if (kind == MV_ADDR_NONE) return 0;
  const uint32_t n = buf->length;
  // Without room in front the frame is built in a 2048-byte frame buffer.
  const uint32_t limit =
      buf->offset >= MV_TUNNEL_HEADER_SIZE ? MV_TUNNEL_PAYLOAD_MAX : MV_TUNNEL_PAYLOAD_MAX - MV_TUNNEL_HEADER_SIZE;
  // With at least 24 bytes in front, up to 2048 pass; with fewer, only 2024. The offset is
  // compared with size first so that the subtraction cannot go below zero.
  if (n == 0 || n > limit || buf->offset > buf->size || n > buf->size - buf->offset) return 0;
  uint8_t head[MV_TUNNEL_HEADER_SIZE];
  mvTunnelFrameWrite(head, n, kind == MV_ADDR_IPV4 ? MV_TUNNEL_TO_V4 : MV_TUNNEL_TO_V6, peer);
  return m_out.Put(head, sizeof(head), buf->data + buf->offset, n) == 1 ? static_cast<int32_t>(n) : 0;
}

uint32_t CMVSocketTunnelBase::GetAddr(uint32_t kind, MV_ADDR* addr) {
  if (addr == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_cs);
  if (!m_out.IsOpen()) return 0;
  const MV_ADDR& known = kind != 0 ? m_addrV6 : m_addrV4;
  // The want bit is remembered so that BecomeReady can send the ask when the handshake is not done
  // yet.
  m_flags |= kind != 0 ? MV_TUNNEL_WANT_V6 : MV_TUNNEL_WANT_V4;
  if (Known(known)) {
    *addr = known;
    return 1;
  }
  if (m_flags & m_layout.ready) SendAsk(kind != 0 ? MV_TUNNEL_ASK_V6 : MV_TUNNEL_ASK_V4);
  return 0;
}

uint32_t CMVSocketTunnelBase::GetSocket(MV_SOCK_FD* out, uint32_t* count) {
  if (out == nullptr || count == nullptr || *count < m_layout.legCount) return 0;
  std::lock_guard<std::mutex> lock(m_cs);
  for (uint32_t i = 0; i < m_layout.legCount; ++i) {
    if (!m_legs[i]->IsOpen()) return 0;
  }
  for (uint32_t i = 0; i < m_layout.legCount; ++i) out[i] = m_legs[i]->Socket();
  *count = m_layout.legCount;
  return 1;
}

uint32_t CMVSocketTunnelBase::TimerProc(uint32_t seconds) {
  std::lock_guard<std::mutex> lock(m_cs);
  // Ready implies every leg connected.
  if ((m_flags & m_layout.ready) != 0 && m_answered != 0) {
    m_waiting = 0;
    return 1;
  }
  // A connect still under way is not timed here; the wait starts only when all legs are up.
  if (!AllConnected()) return 1;
  if (Handshake() < 0) return 0;
  if (m_waiting == 0) {
    m_waiting = 1;
    m_waitSince = seconds;
    return 1;
  }
  // With readySec 10 and a wait begun at 100, 109 goes on and 110 gives up. The unsigned
  // difference stays right if the count wraps.
  if (seconds - m_waitSince >= m_timing.readySec) {
    mvDebugTrace("%s::TimerProc, no answer, uFlags=%u", m_layout.cls, m_flags);
    return 0;
  }
  return 1;
}

uint32_t CMVSocketTunnelBase::Flush(MV_SOCK_FD socket, uint32_t leg) {
  std::lock_guard<std::mutex> lock(m_cs);
  if (leg >= m_layout.legCount || !m_legs[leg]->Is(socket)) return 1;
  return m_legs[leg]->Flush();
}

uint32_t CMVSocketTunnelBase::Interest(MV_SOCK_FD socket) {
  std::lock_guard<std::mutex> lock(m_cs);
  for (uint32_t leg = 0; leg < m_layout.legCount; ++leg) {
    CMVTunnelLeg& l = *m_legs[leg];
    if (!l.Is(socket)) continue;
    // A connect reports its end as writability, so writing is watched until the connected bit is
    // set.
    const bool write = (m_flags & m_layout.connected[leg]) == 0 || l.Waiting();
    l.WriteWatched(write);
    return MV_SEL_READ | (write ? MV_SEL_WRITE : 0);
  }
  return 0;
}

uint32_t CMVSocketTunnelBase::TakeWriteRequest(MV_SOCK_FD* socket, uint32_t* leg) {
  std::lock_guard<std::mutex> lock(m_cs);
  for (uint32_t i = 0; i < m_layout.legCount; ++i) {
    // Connecting legs are skipped because Interest already watches them for writing. One leg is
    // handed out per call.
    if ((m_flags & m_layout.connected[i]) == 0 || m_legs[i]->TakeWriteRequest() == 0) continue;
    *socket = m_legs[i]->Socket();
    *leg = i;
    return 1;
  }
  return 0;
}

uint32_t CMVSocketTunnelBase::Answered() {
  std::lock_guard<std::mutex> lock(m_cs);
  // The HTTP kind can read frames before its POST leg is ready, so m_answered alone is not enough.
  return (m_flags & m_layout.ready) != 0 && m_answered != 0 ? 1 : 0;
}
