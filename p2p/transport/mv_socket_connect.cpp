#include "p2p/transport/mv_socket_connect.h"

#include <cstddef>
#include <cstring>

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_socket_udp4.h"
#include "p2p/transport/mv_trace.h"

namespace {

constexpr uint32_t kTryLimitNever = 3600;

bool SameAddr(const MV_ADDR& a, const MV_ADDR& b) {
  return std::memcmp(a.ip, b.ip, sizeof(a.ip)) == 0 && a.port == b.port;
}

uint32_t FamilyOfType(uint32_t type) { return type < 3 ? 0 : 1; }

bool IsUdpType(uint32_t type) { return type == MV_ADDR_TYPE_UDP4 || type == MV_ADDR_TYPE_UDP6; }

// Calls f on every peer entry; f may reset the peer but not free it.
template <typename F>
void ForEachPeer(CMVSocketProc& proc, F f) {
  for (MV_LIST_NODE* n = proc.Peers()->head; n != nullptr;) {
    MV_LIST_NODE* next = n->next;
    f(CMVSocketProc::PeerOf(n, offsetof(MV_PEER, link)));
    n = next;
  }
}

}  // namespace

// ---- contexts and the order of types ----

CMVSocketConnect::Ctx CMVSocketConnect::ContextOf(MV_PEER* peer) {
  // While the main connection has no type, a peer gets the main context instead, so trying the
  // peer pushes the main connection forward. Callers that need the peer itself check c.peer for
  // null.
  if (peer != nullptr && m_proc.MainType() < MV_ADDR_TYPES) {
    return Ctx{peer, &peer->uAddrType, &peer->uAddrTrying, &peer->uTryStamp, &peer->addrTarget};
  }
  return Ctx{nullptr, &m_proc.MainType(), &m_proc.MainTrying(), &m_proc.MainTryStamp(), &m_proc.SvrAddr()};
}

uint32_t CMVSocketConnect::Family(const Ctx& c) const { return mvAddrType(c.target) == MV_ADDR_IPV4 ? 0 : 1; }

// Keeps a peer from using a lower type than the main connection does in the same family: with main
// type 1, type 0 becomes 1 and type 2 stays. The main context, the other family and the end mark
// pass through unchanged.
uint32_t CMVSocketConnect::Raise(const Ctx& c, uint32_t type) const {
  CMVSocketProc& p = const_cast<CMVSocketProc&>(m_proc);
  const uint32_t main = p.MainType();
  if (c.peer == nullptr || type >= MV_ADDR_TYPES || main >= MV_ADDR_TYPES) return type;
  return FamilyOfType(main) == FamilyOfType(type) && main > type ? main : type;
}

uint32_t CMVSocketConnect::TypeFirst(const Ctx& c) const {
  if (*c.trying < MV_ADDR_TYPES) return *c.trying;
  return Raise(c, Family(c) == 0 ? MV_ADDR_TYPE_UDP4 : MV_ADDR_TYPE_UDP6);
}

// Steps through the three types of the target's family and ends with MV_ADDR_TYPE_NONE. A type of
// the other family, or none, starts at the family's UDP type.
uint32_t CMVSocketConnect::TypeNext(const Ctx& c, uint32_t type) const {
  const uint32_t first = Family(c) == 0 ? MV_ADDR_TYPE_UDP4 : MV_ADDR_TYPE_UDP6;
  uint32_t next;
  if (type >= MV_ADDR_TYPES || FamilyOfType(type) != Family(c)) {
    next = first;
  } else {
    next = type + 1 < first + 3 ? type + 1 : MV_ADDR_TYPE_NONE;
  }
  return Raise(c, next);
}

// The answer depends on the current status: a type with a uShare goes out over that type while it
// is not OFF, and over itself otherwise.
uint32_t CMVSocketConnect::SendType(uint32_t type) {
  const MV_ADDR_TYPE_ENTRY* e = m_proc.TypeEntry(type);
  if (e->uShare < MV_ADDR_TYPES && m_proc.TypeEntry(e->uShare)->uStatus != MV_ADDR_STATUS_OFF) {
    mvDebugTrace("CMVSocketProc::SockConnectTry, AddrShare=%u", e->uShare);
    return e->uShare;
  }
  return type;
}

bool CMVSocketConnect::PeerIsServer(const Ctx& c) {
  if (c.peer == nullptr || !SameAddr(c.peer->addrMain, m_proc.SvrAddr())) return false;
  mvDebugTrace("CMVSocketProc::SockConnectTry, Peer is the Main proxy");
  c.peer->uAddrType = m_proc.MainType();
  c.peer->uAddrTrying = MV_ADDR_TYPE_NONE;
  c.peer->addrTarget = m_proc.SvrAddr();
  return true;
}

uint32_t CMVSocketConnect::EnableType(uint32_t type) {
  MV_ADDR_TYPE_ENTRY* e = m_proc.TypeEntry(type);
  if (e->uStatus != MV_ADDR_STATUS_OFF) return 1;
  if (e->driver->Enable(type, 1) == 0) return 0;
  // Only OFF is replaced, so a READY that OnAddrUpdate sets during Enable is kept.
  if (e->uStatus == MV_ADDR_STATUS_OFF) e->uStatus = MV_ADDR_STATUS_ENABLING;
  return 1;
}

bool CMVSocketConnect::KnownClient(const MV_ADDR& addr) {
  if (m_proc.PeerSearch(&addr) != nullptr) return true;
  auto* udp4 = dynamic_cast<CMVSocketUDP4*>(m_proc.Driver(MV_DRIV_UDP4));
  return udp4 != nullptr && udp4->ClientSeen(&addr, kClientSeenSec) != 0;
}

// ---- server start ----

uint32_t CMVSocketConnect::DrivEnable() {
  m_proc.MainAddr() = MV_ADDR{};
  m_proc.MainType() = MV_ADDR_TYPE_NONE;
  if (!m_proc.IsServer()) return 1;
  const MV_ADDR own4 = m_proc.OwnAddr4();
  const MV_ADDR own6 = m_proc.OwnAddr6();
  uint32_t ok = 0;
  if (mvAddrType(&own4) == MV_ADDR_IPV4) {
    m_proc.MainAddr() = own4;
    m_proc.MainType() = MV_ADDR_TYPE_UDP4;
    ok = EnableType(MV_ADDR_TYPE_UDP4);
  } else if (mvAddrType(&own6) == MV_ADDR_IPV6) {
    m_proc.MainAddr() = own6;
    m_proc.MainType() = MV_ADDR_TYPE_UDP6;
    ok = EnableType(MV_ADDR_TYPE_UDP6);
  } else {
    // With no own address set, both families are started, one success is enough, and the main type
    // stays unset.
    const uint32_t a = EnableType(MV_ADDR_TYPE_UDP4);
    const uint32_t b = EnableType(MV_ADDR_TYPE_UDP6);
    ok = a | b;
  }
  if (ok == 0) {
    for (uint32_t t : {MV_ADDR_TYPE_UDP4, MV_ADDR_TYPE_UDP6}) {
      MV_ADDR_TYPE_ENTRY* e = m_proc.TypeEntry(t);
      if (e->uStatus != MV_ADDR_STATUS_OFF) e->driver->Enable(t, 0);
      e->uStatus = MV_ADDR_STATUS_OFF;
      e->addr = MV_ADDR{};
    }
    m_proc.MainAddr() = MV_ADDR{};
    m_proc.MainType() = MV_ADDR_TYPE_NONE;
  }
  return ok;
}

// ---- trying ----

uint32_t CMVSocketConnect::RemoteTypeToAsk(uint32_t localType, uint32_t remoteType) {
  // Through a relay only a peer on a relay of its own is met: a peer asked for UDP (or nothing
  // yet) while this side tries a relay type is asked for that relay type instead, so that it
  // brings its relay up in this round, not after every local type failed against its UDP.
  if (localType >= MV_ADDR_TYPES || IsUdpType(localType)) return remoteType;
  if (remoteType < MV_ADDR_TYPES && !IsUdpType(remoteType)) return remoteType;
  return localType;
}

uint32_t CMVSocketConnect::SockConnectTry(MV_PEER* peer) {
  // Returns 1 when there is nothing to do: on a server, with a type already chosen, without a
  // target, or for a peer that is the server. Returns 0 otherwise, even when every type has
  // failed, which leaves trying at MV_ADDR_TYPE_NONE.
  if (m_proc.IsServer()) return 1;
  const Ctx c = ContextOf(peer);
  mvDebugTrace("CMVSocketProc::SockConnectTry, uPeerParam=%u, uStamp=%u", c.peer != nullptr ? c.peer->uSock : 0u,
               *c.stamp);
  if (*c.type < MV_ADDR_TYPES) return 1;
  if (mvAddrType(c.target) == MV_ADDR_NONE) {
    mvDebugTrace("CMVSocketProc::SockConnectTry: The proxy is invalid");
    return 1;
  }
  if (PeerIsServer(c)) return 1;
  uint32_t type = TypeFirst(c);
  uint32_t visited = 0;
  while (type < MV_ADDR_TYPES) {
    if (visited & (1u << type)) {
      mvDebugTrace("CMVSocketProc::SockConnectTry, no type left");
      type = MV_ADDR_TYPE_NONE;
      break;
    }
    visited |= 1u << type;
    *c.trying = type;
    if (m_proc.TypeEntry(type)->uTryLimit > kTryLimitNever) {
      type = TypeNext(c, type);
      continue;
    }
    // The trying field keeps the type from the order, while the status check and the sending use
    // the type that carries it.
    const uint32_t send = SendType(type);
    MV_ADDR_TYPE_ENTRY* e = m_proc.TypeEntry(send);
    if (e->uStatus == MV_ADDR_STATUS_READY) {
      if (SockCnntSend(send, c.peer)) {
        mvDebugTrace("CMVSocketProc::SockConnectTry, Send connect success, AddrTrying=%u", type);
        *c.stamp = Now();
        return 0;
      }
      mvDebugTrace("CMVSocketProc::SockConnectTry, Send connect failed, AddrTrying=%u", type);
      *c.trying = MV_ADDR_TYPE_NONE;
      SockConnectClean(send);
      type = TypeNext(c, type);
      continue;
    }
    if (e->uStatus == MV_ADDR_STATUS_ENABLING) return 0;
    if (e->driver->Enable(send, 1) != 0) {
      // The stamp is set now, so the time the driver needs to start counts against the type's try
      // limit.
      if (e->uStatus == MV_ADDR_STATUS_OFF) e->uStatus = MV_ADDR_STATUS_ENABLING;
      *c.stamp = Now();
      return 0;
    }
    mvDebugTrace("CMVSocketProc::SockConnectTry, Enable driver failed, AddrTrying=%u", type);
    mvLogOut(0, "SocketProc::SockConnectTry, Enable driver failed, AddrTrying=%u", type);
    type = TypeNext(c, type);
  }
  *c.trying = MV_ADDR_TYPE_NONE;
  return 0;
}

// The next type is worked out from the failed one before trying is cleared; SockConnectTry then
// picks it up through TypeFirst.
uint32_t CMVSocketConnect::TryNextType(const Ctx& c) {
  const uint32_t failed = *c.trying;
  // Types that are never tried do not count as left.
  uint32_t next = TypeNext(c, failed);
  for (uint32_t n = 0; n < MV_ADDR_TYPES && next < MV_ADDR_TYPES && m_proc.TypeEntry(next)->uTryLimit > kTryLimitNever;
       ++n) {
    next = TypeNext(c, next);
  }
  *c.trying = MV_ADDR_TYPE_NONE;
  SockConnectClean(SendType(failed));
  if (next >= MV_ADDR_TYPES) {
    if (c.peer == nullptr) {
      mvDebugTrace("CMVSocketProc::SockConnectTimer: Try all the address types, but not get reply");
      return 1;
    }
    // Every local type failed against this remote type: the remote side's next one.
    const uint32_t remote = c.peer->uRemoteType;
    // Remote type 1 becomes 2, and the local order starts over because trying is now unset. After
    // 2, or with no remote type known, the peer gives up.
    uint32_t rnext = MV_ADDR_TYPE_NONE;
    if (remote < MV_ADDR_TYPES) {
      const uint32_t first = FamilyOfType(remote) == 0 ? 0 : 3;
      rnext = remote + 1 < first + 3 ? remote + 1 : MV_ADDR_TYPE_NONE;
    }
    c.peer->uRemoteType = rnext;
    if (rnext >= MV_ADDR_TYPES) {
      mvDebugTrace("CMVSocketProc::SockConnectTimer: Try all the both side address types, but not get reply");
      return 1;
    }
  } else {
    *c.trying = next;
  }
  SockConnectTry(c.peer);
  return 0;
}

// Returns 1 when the timer has nothing left to do for this connection, and 0 while it must go on.
uint32_t CMVSocketConnect::SockConnectTimer(MV_PEER* peer) {
  if (m_proc.IsServer()) return 1;
  const Ctx c = ContextOf(peer);
  if (peer != nullptr && c.peer == nullptr) return 0;  // waits for the main connection
  if (*c.type < MV_ADDR_TYPES || mvAddrType(c.target) == MV_ADDR_NONE) return 1;
  if (PeerIsServer(c)) return 1;
  if (*c.trying >= MV_ADDR_TYPES) {
    mvDebugTrace("CMVSocketProc::SockConnectTimer: Try all the address types, but not get reply");
    return 1;
  }
  const uint32_t type = *c.trying;
  // With a stamp of 100 and a limit of 5, the type is still tried at 105 and left at 106. A resend
  // below does not renew the stamp here, so repeated sends do not extend the limit.
  if (Now() - *c.stamp > m_proc.TypeEntry(type)->uTryLimit) return TryNextType(c);
  const uint32_t send = SendType(type);
  if (m_proc.TypeEntry(send)->uStatus != MV_ADDR_STATUS_READY) return 0;
  if (SockCnntSend(send, c.peer)) {
    mvDebugTrace("CMVSocketProc::SockConnectTimer, Send connect success. AddrTrying=%u", type);
    return 0;
  }
  mvDebugTrace("CMVSocketProc::SockConnectTimer, Send connect failed. AddrTrying=%u", type);
  return TryNextType(c);
}

void CMVSocketConnect::SockConnectPending() {
  // Peers depend on the main type, so they stay pending while the main connection is still being
  // tried. The walk below follows the peer list, so taking a peer off the pending list does not
  // disturb it.
  if (SockConnectTry(nullptr) != 1) return;
  ForEachPeer(m_proc, [&](MV_PEER* p) {
    if (p->pendLink.owner == nullptr) return;
    if (SockConnectTry(p) == 1) m_proc.PendingRemove(p);
  });
}

// ---- releasing and resetting ----

void CMVSocketConnect::SockConnectClean(uint32_t type) {
  // Switches a type off once neither the main connection nor a peer uses or tries it, so callers
  // clear their own fields first. UDP types are left on here.
  mvDebugTrace("CMVSocketProc::SockConnectClean, uAddrType=%u", type);
  if (type >= MV_ADDR_TYPES || IsUdpType(type)) return;
  MV_ADDR_TYPE_ENTRY* e = m_proc.TypeEntry(type);
  if (e->uStatus == MV_ADDR_STATUS_OFF) return;
  if (m_proc.MainType() == type || m_proc.MainTrying() == type) return;
  bool used = false;
  ForEachPeer(m_proc, [&](MV_PEER* p) {
    if (p->uAddrType == type || p->uAddrTrying == type) used = true;
  });
  if (used) return;
  mvDebugTrace("CMVSocketProc::SockConnectClean, Disable driver. uAddrType=%u", type);
  e->addr = MV_ADDR{};
  e->uStatus = MV_ADDR_STATUS_OFF;
  e->driver->Enable(type, 0);
}

// A value outside the types drops every peer and the main connection; a real type drops only those
// using or trying it.
void CMVSocketConnect::SockConnectDrop(uint32_t type) {
  mvDebugTrace("CMVSocketProc::SockConnectDrop, uAddrType=%u", type);
  ForEachPeer(m_proc, [&](MV_PEER* p) {
    if (type >= MV_ADDR_TYPES || p->uAddrType == type || p->uAddrTrying == type) SockPeerReset(p);
  });
  if (type >= MV_ADDR_TYPES) {
    const uint32_t main = m_proc.MainType();
    const uint32_t trying = m_proc.MainTrying();
    m_proc.MainType() = MV_ADDR_TYPE_NONE;
    m_proc.MainTrying() = MV_ADDR_TYPE_NONE;
    SockConnectClean(main);
    SockConnectClean(trying);
    return;
  }
  if (m_proc.MainType() == type || m_proc.MainTrying() == type) {
    if (m_proc.MainType() == type) m_proc.MainType() = MV_ADDR_TYPE_NONE;
    if (m_proc.MainTrying() == type) m_proc.MainTrying() = MV_ADDR_TYPE_NONE;
    SockConnectClean(type);
  }
}

// Forgets the peer's types and what it learnt of the remote side, but starts no new attempt. The
// peer also leaves the pending list, so SockConnectPending passes it over until it is added again.
void CMVSocketConnect::SockPeerReset(MV_PEER* peer) {
  if (m_proc.IsServer()) return;
  mvDebugTrace("CMVSocketProc::SockPeerReset, uParam=%u", peer->uSock);
  m_proc.PendingRemove(peer);
  const uint32_t now = Now();
  peer->uLastSend = peer->uLastRecv = peer->uPeriodStamp = now;
  peer->uProbeCount = 0;
  peer->uProbeStamp = now;
  const uint32_t type = peer->uAddrType;
  const uint32_t trying = peer->uAddrTrying;
  peer->uAddrType = MV_ADDR_TYPE_NONE;
  peer->uAddrTrying = MV_ADDR_TYPE_NONE;
  SockConnectClean(type);
  SockConnectClean(trying);
  peer->uRemoteType = MV_ADDR_TYPE_NONE;
  peer->uHole = 1;
  peer->addrSeen = peer->addrMain;
  peer->addrDst = peer->addrMain;
}

// ---- driver reports ----

uint32_t CMVSocketConnect::OnAddrUpdate(uint32_t type, const MV_ADDR* addr) {
  // Returns 1 when the main connection lost its chosen type, and 0 otherwise. A null addr means
  // that the driver no longer has an address.
  MV_ADDR_TYPE_ENTRY* e = m_proc.TypeEntry(type);
  if (e == nullptr) return 0;
  if (addr == nullptr) {
    mvDebugTrace("CMVSocketProc::OnAddrUpdate, uAddrType=%u, drop", type);
    const bool main = m_proc.MainType() == type;
    // This runs before the status goes OFF, because SockConnectClean skips an OFF type and would
    // leave its driver enabled.
    if (!main && !m_proc.IsServer()) {
      // A peer that was only trying this type moves on to its next one, as when the type
      // could not be enabled, and keeps what it learnt of the remote side; the type is
      // released, and its driver switched off, once nobody tries it.
      ForEachPeer(m_proc, [&](MV_PEER* p) {
        if (p->uAddrType >= MV_ADDR_TYPES && p->uAddrTrying == type) {
          const Ctx c = ContextOf(p);
          if (c.peer != nullptr) TryNextType(c);
        }
      });
    }
    // The driver has no address: the type is off until it is enabled again.
    e->uStatus = MV_ADDR_STATUS_OFF;
    e->addr = MV_ADDR{};
    if (m_proc.IsServer()) return 0;
    SockConnectDrop(main ? MV_ADDR_TYPE_NONE : type);
    return main ? 1 : 0;
  }
  if (m_proc.IsServer()) {
    e->addr = *addr;
    e->uStatus = MV_ADDR_STATUS_READY;
    if (m_proc.MainType() == type) m_proc.MainAddr() = *addr;  // the server's own bound address
    return 0;
  }
  uint32_t changed = 0;
  const bool primary = IsUdpType(type);
  if (e->uStatus != MV_ADDR_STATUS_READY) {
    e->addr = *addr;
    e->uStatus = MV_ADDR_STATUS_READY;
    // A UDP type became ready while the main connection was trying another type. Clearing trying
    // makes SockConnectPending start again from the UDP type of the target's family.
    if (primary && m_proc.MainTrying() < MV_ADDR_TYPES && m_proc.MainTrying() != type) {
      ForEachPeer(m_proc, [&](MV_PEER* p) { SockPeerReset(p); });
      m_proc.MainTrying() = MV_ADDR_TYPE_NONE;
    }
  } else if (SameAddr(e->addr, *addr)) {
    // The same UDP address reported again, while the main connection runs over another type, drops
    // everything so that the main connection starts over from UDP.
    if (primary && m_proc.MainType() < MV_ADDR_TYPES && m_proc.MainType() != type) {
      SockConnectDrop(MV_ADDR_TYPE_NONE);
      changed = 1;
    }
  } else {
    if (m_proc.MainType() == type) {
      SockConnectDrop(MV_ADDR_TYPE_NONE);
      changed = 1;
    } else {
      SockConnectDrop(type);
    }
    e->addr = *addr;
  }
  SockConnectPending();
  return changed;
}

// A nonzero action resets the peer and posts a new connect, unless it is already settled on this
// type. Zero counts as a failure of the type being tried.
void CMVSocketConnect::OnConnect(uint32_t type, const MV_ADDR* addr, uint32_t action) {
  if (m_proc.IsServer()) return;
  MV_PEER* peer = m_proc.PeerSearch(addr);
  if (peer == nullptr) return;
  if (action != 0) {
    if (peer->uAddrType == type && peer->uAddrTrying >= MV_ADDR_TYPES) return;
    SockPeerReset(peer);
    m_proc.PostOwn(MV_SOCK_MSG_CONNECT_PEER, peer->uSock, 0);
    return;
  }
  if (peer->uAddrTrying != type) return;
  const Ctx c = ContextOf(peer);
  if (c.peer == nullptr) return;
  // The peer becomes pending only if something was left to try, so that a later address report can
  // retry it.
  if (TryNextType(c) == 0) m_proc.PendingAdd(peer);
}
