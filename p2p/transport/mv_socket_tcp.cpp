/*
 * Runs one relay tunnel for the node's IPv4 and IPv6 sides, which share a relay family, and looks
 * for another relay when it fails. Enable records which sides are on and posts messages, which
 * MessageProc carries out on the select thread; TunnelTrying then opens relays kind by kind.
 * SelectProc notices the finished connect and has TunnelConnect turn the trying kind into the
 * current one, after which Send may use it. Failures while reading, flushing or ticking go to
 * TunnelFail. m_current, or failing that m_trying, names the tunnel at work.
 */
#include "p2p/transport/mv_socket_tcp.h"

#include "p2p/transport/mv_trace.h"

namespace {

constexpr uint32_t kSocketsMax = 8;

}  // namespace

CMVSocketTCP::CMVSocketTCP()
    : m_tcp(std::make_unique<CMVSocketTunnelTCP>()),
      m_http(std::make_unique<CMVSocketTunnelHTTP>()),
      m_webSock(std::make_unique<CMVSocketTunnelWebSock>()) {
  // The order must follow the MV_TUNNEL_KIND values, because the kind is the index into m_entries.
  // The entries only borrow the tunnels; the unique_ptr members own them.
  IMVSocketTunnel* tunnels[MV_TUNNEL_KINDS] = {m_tcp.get(), m_http.get(), m_webSock.get()};
  for (uint32_t k = 0; k < MV_TUNNEL_KINDS; ++k) {
    m_entries[k].tunnel = tunnels[k];
    m_entries[k].flags = 0;
    m_entries[k].giveUp = timing.giveUp[k];
    m_entries[k].regType = MV_ADDR_TYPE_NONE;
  }
}

CMVSocketTCP::~CMVSocketTCP() { Clean(); }

uint32_t CMVSocketTCP::Initialize(IMVSocketProc* proc, uint32_t server, uint32_t, uint32_t) {
  m_proc = proc;
  m_server = server;
  for (uint32_t k = 0; k < MV_TUNNEL_KINDS; ++k) {
    m_entries[k].giveUp = timing.giveUp[k];
    m_entries[k].tunnel->SetTiming(timing.tunnel);
  }
  return 1;
}

// Closes the tunnels without calling m_proc, so the destructor can run it whether or not m_proc
// still exists.
void CMVSocketTCP::Clean() {
  m_family = MV_RELAY_FAMILY_NONE;
  m_server = 0;
  m_sideV4 = 0;
  m_sideV6 = 0;
  m_closeWanted = 0;
  m_seconds = m_relayIndex = m_tryingSince = 0;
  m_current = MV_TUNNEL_KIND_NONE;
  m_trying = MV_TUNNEL_KIND_NONE;
  for (auto& e : m_entries) {
    e.tunnel->Close();
    e.flags = 0;
  }
}

// The side picks the first half of the type and the relay family the second: with an IPv6 relay
// the IPv4 side is MV_ADDR_TYPE_TCP4_V6.
uint32_t CMVSocketTCP::TypeV4() const {
  const uint32_t f = m_family.load();
  return f == MV_RELAY_FAMILY_V4   ? MV_ADDR_TYPE_TCP4_V4
         : f == MV_RELAY_FAMILY_V6 ? MV_ADDR_TYPE_TCP4_V6
                                   : MV_ADDR_TYPE_NONE;
}

uint32_t CMVSocketTCP::TypeV6() const {
  const uint32_t f = m_family.load();
  return f == MV_RELAY_FAMILY_V4   ? MV_ADDR_TYPE_TCP6_V4
         : f == MV_RELAY_FAMILY_V6 ? MV_ADDR_TYPE_TCP6_V6
                                   : MV_ADDR_TYPE_NONE;
}

// Both sides share the tunnel's sockets, so these go under one type per family, whichever side is
// on.
uint32_t CMVSocketTCP::RegType() const {
  const uint32_t f = m_family.load();
  return f == MV_RELAY_FAMILY_V4   ? MV_ADDR_TYPE_TCP4_V4
         : f == MV_RELAY_FAMILY_V6 ? MV_ADDR_TYPE_TCP6_V6
                                   : MV_ADDR_TYPE_NONE;
}

void CMVSocketTCP::Register(uint32_t type, MV_SOCK_FD socket, uint32_t flags, uint32_t leg) {
  if (type < MV_ADDR_TYPE_NONE && m_proc != nullptr) m_proc->RegisterSocket(type, socket, flags, leg);
}

void CMVSocketTCP::Report(uint32_t type, const MV_ADDR* addr) {
  if (type < MV_ADDR_TYPE_NONE && m_proc != nullptr) m_proc->OnAddrUpdate(type, addr, 0);
}

// Must follow calls that can queue output, such as Send and GetAddr, or bytes the socket did not
// take would wait for some other event.
void CMVSocketTCP::WatchOutput(Entry& e) {
  MV_SOCK_FD socket;
  uint32_t leg;
  while (e.tunnel->TakeWriteRequest(&socket, &leg) != 0) Register(e.regType, socket, MV_SEL_READ | MV_SEL_WRITE, leg);
}

void CMVSocketTCP::Rewatch(uint32_t k, MV_SOCK_FD socket, uint32_t leg) {
  Entry& e = m_entries[k];
  if ((e.flags & MV_TUNNEL_ENTRY_OPENED) == 0) return;
  const uint32_t mask = e.tunnel->Interest(socket);
  if (mask == 0) return;
  Register(e.regType, socket, mask, leg);
  // A sender may have queued output between the two calls.
  const uint32_t again = e.tunnel->Interest(socket);
  if (again != mask && again != 0) Register(e.regType, socket, again, leg);
}

uint32_t CMVSocketTCP::Enable(uint32_t type, uint32_t flag) {
  mvDebugTrace("CMVSocketTCP::Enable, uAddrType=%u, uFlag=%u", type, flag);
  uint32_t family;
  if (type == MV_ADDR_TYPE_TCP4_V4 || type == MV_ADDR_TYPE_TCP6_V4) {
    family = MV_RELAY_FAMILY_V4;
  } else if (type == MV_ADDR_TYPE_TCP4_V6 || type == MV_ADDR_TYPE_TCP6_V6) {
    family = MV_RELAY_FAMILY_V6;
  } else {
    return 0;
  }
  if (m_proc == nullptr) return 0;
  const uint32_t chosen = m_family.load();
  // Both sides run over one tunnel, so a type of the other family is refused: with
  // MV_ADDR_TYPE_TCP4_V4 on, MV_ADDR_TYPE_TCP6_V6 returns 0.
  if (chosen != MV_RELAY_FAMILY_NONE && chosen != family) return 0;
  const bool v4 = type == MV_ADDR_TYPE_TCP4_V4 || type == MV_ADDR_TYPE_TCP4_V6;
  std::atomic<uint32_t>& side = v4 ? m_sideV4 : m_sideV6;
  std::atomic<uint32_t>& other = v4 ? m_sideV6 : m_sideV4;
  if (flag != 0) {
    if (side != 0) return 1;
    // Stored before the post, because TunnelTrying does nothing without a family and the select
    // thread may run the message at once.
    m_family = family;
    if (m_proc->PostMessage(type, MV_TCP_MSG_TRY, 0, 0) == 0) {
      if (other == 0) {
        m_closeWanted = 1;
        m_family = MV_RELAY_FAMILY_NONE;
      }
      return 0;
    }
    // The side goes on before MV_TCP_MSG_ADDR is posted, since AddrReport ignores a side that is
    // off. That message also serves a tunnel already connected for the other side, for which
    // TunnelConnect will not run again.
    side = 1;
    m_proc->PostMessage(type, MV_TCP_MSG_ADDR, 1, type);
    return 1;
  }
  if (side == 0) return 1;
  side = 0;
  m_proc->PostMessage(type, MV_TCP_MSG_ADDR, 0, type);
  // The other side keeps the family and the tunnel.
  if (other == 0) {
    // If the message cannot be queued, m_closeWanted makes the next MessageProc or TimerProc close
    // the tunnel.
    if (m_proc->PostMessage(type, MV_TCP_MSG_CLOSE, 0, 0) == 0) m_closeWanted = 1;
    m_family = MV_RELAY_FAMILY_NONE;
  }
  return 1;
}

void CMVSocketTCP::MessageProc(uint32_t code, uint32_t p1, uint32_t p2) {
  // A close still owed comes first, so that a following MV_TCP_MSG_TRY does not take the old
  // tunnel for its own.
  if (m_closeWanted.exchange(0) != 0) TunnelClose();
  switch (code) {
    case MV_TCP_MSG_ADDR:
      if (p1 == 0) {
        // The type travels with the message because m_family may be reset by now, when TypeV4 and
        // TypeV6 would yield MV_ADDR_TYPE_NONE.
        Report(p2, nullptr);
      } else {
        AddrReport(p2);
      }
      break;
    case MV_TCP_MSG_TRY:
      TunnelTrying();
      break;
    case MV_TCP_MSG_CLOSE:
      TunnelClose();
      break;
    default:
      break;
  }
}

void CMVSocketTCP::AddrReport(uint32_t type) {
  const uint32_t cur = m_current.load();
  const uint32_t k = cur < MV_TUNNEL_KINDS ? cur : m_trying.load();
  if (k >= MV_TUNNEL_KINDS || (m_entries[k].flags & MV_TUNNEL_ENTRY_CONNECTED) == 0) return;
  uint32_t kind;
  if (type == TypeV4() && m_sideV4 != 0) {
    kind = 0;
  } else if (type == TypeV6() && m_sideV6 != 0) {
    kind = 1;
  } else {
    return;
  }
  MV_ADDR a{};
  const uint32_t known = m_entries[k].tunnel->GetAddr(kind, &a);
  WatchOutput(m_entries[k]);
  if (known == 0) return;
  m_entries[k].flags |= kind == 0 ? MV_TUNNEL_ENTRY_V4_REPORTED : MV_TUNNEL_ENTRY_V6_REPORTED;
  Report(type, &a);
}

// Goes through the relays of one kind, then those of the next, until an open succeeds; returns 0
// when the kinds are used up. m_trying then equals MV_TUNNEL_KINDS, the same value as
// MV_TUNNEL_KIND_NONE, so the next call starts over at TCP. m_relayIndex outlives the call, so a
// retry after a failure asks for the relay behind the failed one.
uint32_t CMVSocketTCP::TunnelTrying() {
  if (m_current.load() < MV_TUNNEL_KINDS) return 1;
  mvDebugTrace("CMVSocketTCP::TunnelTrying, uRelayTrying=%u", m_trying.load());
  const uint32_t family = m_family.load();
  if (family == MV_RELAY_FAMILY_NONE || m_proc == nullptr) return 0;
  if (m_trying.load() >= MV_TUNNEL_KINDS) {
    m_trying = MV_TUNNEL_KIND_TCP;
    m_relayIndex = 0;
  }
  while (m_trying.load() < MV_TUNNEL_KINDS) {
    const uint32_t k = m_trying.load();
    Entry& e = m_entries[k];
    if (e.flags & MV_TUNNEL_ENTRY_OPENED) return 1;
    MV_ADDR relay{};
    const uint32_t next = m_proc->OnGetRelay(family, m_relayIndex, k, &relay);
    if (next == 0) {
      TunnelClean(k);
      m_trying = k + 1;
      m_relayIndex = 0;
      continue;
    }
    m_relayIndex = next;
    if (e.tunnel->Open(&relay) == 0) continue;
    MV_SOCK_FD sockets[kSocketsMax];
    uint32_t count = kSocketsMax;
    if (e.tunnel->GetSocket(sockets, &count) == 0) {
      e.tunnel->Close();
      continue;
    }
    // Kept in the entry because m_family may be reset before TunnelClean runs; RegType would then
    // give MV_ADDR_TYPE_NONE and Register would do nothing.
    e.regType = RegType();
    for (uint32_t i = 0; i < count; ++i) Register(e.regType, sockets[i], MV_SEL_READ | MV_SEL_WRITE, i);
    e.flags = MV_TUNNEL_ENTRY_OPENED;
    m_tryingSince = m_seconds;
    return 1;
  }
  return 0;
}

void CMVSocketTCP::TunnelConnect(uint32_t k) {
  mvDebugTrace("CMVSocketTCP::TunnelConnect, uRelayType=%u", k);
  if (m_trying.load() != k) return;
  m_current = k;
  Entry& e = m_entries[k];
  MV_ADDR a{};
  if (m_sideV4 != 0 && e.tunnel->GetAddr(0, &a) != 0) {
    e.flags |= MV_TUNNEL_ENTRY_V4_REPORTED;
    Report(TypeV4(), &a);
  }
  if (m_sideV6 != 0 && e.tunnel->GetAddr(1, &a) != 0) {
    e.flags |= MV_TUNNEL_ENTRY_V6_REPORTED;
    Report(TypeV6(), &a);
  }
  m_trying = MV_TUNNEL_KIND_NONE;
}

void CMVSocketTCP::TunnelClean(uint32_t k) {
  if (k >= MV_TUNNEL_KINDS) return;
  mvDebugTrace("CMVSocketTCP::TunnelClean, uRelayType=%u", k);
  Entry& e = m_entries[k];
  MV_SOCK_FD sockets[kSocketsMax];
  uint32_t count = kSocketsMax;
  // The empty mask is registered before Close, while the descriptors still belong to this tunnel;
  // a closed number can be reused at once by another socket.
  if (e.tunnel->GetSocket(sockets, &count) != 0) {
    for (uint32_t i = 0; i < count; ++i) Register(e.regType, sockets[i], 0, i);
  }
  e.tunnel->Close();
  e.flags = 0;
}

void CMVSocketTCP::TunnelClose() {
  mvDebugTrace("CMVSocketTCP::TunnelClose");
  if (m_sideV4 != 0) Report(TypeV4(), nullptr);
  if (m_sideV6 != 0) Report(TypeV6(), nullptr);
  const uint32_t cur = m_current.load();
  const uint32_t k = cur < MV_TUNNEL_KINDS ? cur : m_trying.load();
  m_current = MV_TUNNEL_KIND_NONE;
  m_trying = MV_TUNNEL_KIND_NONE;
  TunnelClean(k);
  m_relayIndex = 0;
}

// After TunnelClose the search waits for the next timer tick; the other path moves on at once. The
// flags tell which addresses were given out and must be read before TunnelClean clears them.
void CMVSocketTCP::TunnelFail(uint32_t k) {
  Entry& e = m_entries[k];
  if (m_current.load() == k && e.tunnel->Answered() != 0) {
    TunnelClose();
    return;
  }
  mvDebugTrace("CMVSocketTCP::TunnelFail, uRelayType=%u, uRelayIndex=%u", k, m_relayIndex);
  if (e.flags & MV_TUNNEL_ENTRY_V4_REPORTED) Report(TypeV4(), nullptr);
  if (e.flags & MV_TUNNEL_ENTRY_V6_REPORTED) Report(TypeV6(), nullptr);
  TunnelClean(k);
  m_current = MV_TUNNEL_KIND_NONE;
  m_trying = k;
  TunnelTrying();
}

void CMVSocketTCP::TimerProc(uint32_t) {
  ++m_seconds;
  if (m_closeWanted.exchange(0) != 0) TunnelClose();
  TunnelTimerProc();
}

void CMVSocketTCP::TunnelTimerProc() {
  const uint32_t cur = m_current.load();
  if (cur < MV_TUNNEL_KINDS) {
    if (m_entries[cur].tunnel->TimerProc(m_seconds) == 0) TunnelFail(cur);
    return;
  }
  if (m_sideV4 == 0 && m_sideV6 == 0) return;
  mvDebugTrace("CMVSocketTCP::TunnelTimerProc, uRelayTrying=%u", m_trying.load());
  const uint32_t trying = m_trying.load();
  // A connect gets giveUp whole seconds: with 3 and an open at second 10, second 13 still waits
  // and second 14 moves on. With no kind being tried, a new round starts.
  if (trying >= MV_TUNNEL_KINDS || m_seconds - m_tryingSince > m_entries[trying].giveUp) {
    // Clearing the opened flag lets TunnelTrying go on to the next relay instead of returning 1
    // for this one.
    if (trying < MV_TUNNEL_KINDS) TunnelClean(trying);
    if (TunnelTrying() == 0) return;
    m_tryingSince = m_seconds;
  }
  const uint32_t k = m_trying.load();
  if (k >= MV_TUNNEL_KINDS) return;
  const uint32_t f = m_entries[k].flags;
  if ((f & MV_TUNNEL_ENTRY_OPENED) != 0 && (f & MV_TUNNEL_ENTRY_CONNECTED) == 0 &&
      m_entries[k].tunnel->TimerProc(m_seconds) == 0) {
    TunnelFail(k);
  }
}

void CMVSocketTCP::SelectProc(MV_SOCK_FD socket, uint32_t mask, uint32_t param, uint32_t) {
  const uint32_t cur = m_current.load();
  const uint32_t k = cur < MV_TUNNEL_KINDS ? cur : m_trying.load();
  if (k >= MV_TUNNEL_KINDS) return;
  Entry& e = m_entries[k];
  IMVSocketTunnel* t = e.tunnel;
  if (mask & MV_SEL_WRITE) {
    if ((e.flags & MV_TUNNEL_ENTRY_CONNECTED) == 0 && m_family.load() != MV_RELAY_FAMILY_NONE &&
        t->Connected(socket, param) == 1) {
      e.flags |= MV_TUNNEL_ENTRY_CONNECTED;
      TunnelConnect(k);
    }
    // A failed connect breaks its leg: the flush says so.
    if (t->Flush(socket, param) == 0) {
      TunnelFail(k);
      // TunnelFail may already have opened another relay in this entry, so socket no longer
      // belongs to it.
      return;
    }
  }
  if (mask & MV_SEL_READ) {
    uint32_t r;
    // Frames already in the tunnel's buffer raise no new read event, so the loop goes on while the
    // tunnel reports more.
    do {
      MV_BUF buf{};
      MV_ADDR from{};
      r = t->Receive(&buf, &from, socket, param);
      switch (r & 0xFFFF) {
        case MV_TUNNEL_RECV_FAILED:
          TunnelFail(k);
          return;
        case MV_TUNNEL_RECV_DATA_V4:
          if (TypeV4() < MV_ADDR_TYPE_NONE) m_proc->Receive(TypeV4(), &from, &buf, 0);
          break;
        case MV_TUNNEL_RECV_DATA_V6:
          if (TypeV6() < MV_ADDR_TYPE_NONE) m_proc->Receive(TypeV6(), &from, &buf, 0);
          break;
        case MV_TUNNEL_RECV_ADDR_V4:
          if (m_sideV4 != 0) {
            e.flags |= MV_TUNNEL_ENTRY_V4_REPORTED;
            Report(TypeV4(), &from);
          }
          break;
        case MV_TUNNEL_RECV_ADDR_V6:
          if (m_sideV6 != 0) {
            e.flags |= MV_TUNNEL_ENTRY_V6_REPORTED;
            Report(TypeV6(), &from);
          }
          break;
        default:
          break;
      }
    } while ((r & MV_TUNNEL_RECV_MORE) != 0);
  }
  Rewatch(k, socket, param);
}

int32_t CMVSocketTCP::Send(const MV_ADDR* addr, MV_BUF* buf, const MV_ADDR*, uint32_t) {
  const uint32_t cur = m_current.load();
  if (addr == nullptr || buf == nullptr || cur >= MV_TUNNEL_KINDS ||
      (m_entries[cur].flags & MV_TUNNEL_ENTRY_CONNECTED) == 0) {
    return -1;
  }
  Entry& e = m_entries[cur];
  const int32_t r = e.tunnel->Send(buf, addr);
  WatchOutput(e);
  return r;
}

uint32_t CMVSocketTCP::GetPeerInfo(const MV_ADDR*, uint32_t* through, MV_ADDR* addr1, MV_ADDR* addr2, MV_ADDR* addr3) {
  if (m_sideV4 == 0 && m_sideV6 == 0) return 0;
  const uint32_t cur = m_current.load();
  const uint32_t trying = m_trying.load();
  const uint32_t k = cur < MV_TUNNEL_KINDS ? cur : trying < MV_TUNNEL_KINDS ? trying : MV_TUNNEL_KIND_NONE;
  MV_ADDR first{};
  uint32_t via = 0;
  const uint32_t kind = m_sideV4 != 0 ? 0 : 1;
  if (k < MV_TUNNEL_KINDS) {
    // A base for the side plus the kind: 17 for IPv4 over HTTP, 42 for IPv6 over WebSocket. With
    // both sides on, IPv4 is the one described.
    via = (kind == 0 ? 16 : 40) + k;
    m_entries[k].tunnel->GetAddr(kind, &first);
    WatchOutput(m_entries[k]);  // an address request may wait to go out
  }
  if (through != nullptr) *through = via;
  if (addr1 != nullptr) *addr1 = first;
  if (addr2 != nullptr) *addr2 = MV_ADDR{};
  if (addr3 != nullptr) *addr3 = MV_ADDR{};
  return 1;
}
