/*
 * Answers the connect calls of the socket process without sending any connect records. DrivEnable
 * gives a server its main type and address and switches on UDP; OnAddrUpdate then stores the
 * addresses the drivers report. On a client, SockConnectTry can only mark the peer whose main
 * address equals the server's, and SockPeerReset returns a peer to the unconnected state. The type
 * table and main address they share live in m_proc.
 */
#include "p2p/transport/mv_socket_connect_basic.h"

#include <cstring>

#include "p2p/transport/mv_trace.h"

namespace {

bool SameAddr(const MV_ADDR& a, const MV_ADDR& b) {
  return std::memcmp(a.ip, b.ip, sizeof(a.ip)) == 0 && a.port == b.port;
}

}  // namespace

// Returns 1 when the type is already on or coming up, so the driver is asked only from the off
// state.
uint32_t CMVSocketConnectBasic::EnableType(uint32_t type) {
  MV_ADDR_TYPE_ENTRY* e = m_proc.TypeEntry(type);
  if (e->uStatus != MV_ADDR_STATUS_OFF) return 1;
  if (e->driver->Enable(type, 1) == 0) return 0;
  // Should the driver report its address before Enable returns, OnAddrUpdate has already set
  // READY; only an entry still off becomes ENABLING.
  if (e->uStatus == MV_ADDR_STATUS_OFF) e->uStatus = MV_ADDR_STATUS_ENABLING;
  return 1;
}

uint32_t CMVSocketConnectBasic::DrivEnable() {
  m_proc.MainAddr() = MV_ADDR{};
  m_proc.MainType() = MV_ADDR_TYPE_NONE;
  if (!m_proc.IsServer()) return 1;
  const MV_ADDR own4 = m_proc.OwnAddr4();
  const MV_ADDR own6 = m_proc.OwnAddr6();
  uint32_t ok = 0;
  // An IPv4 own address wins over an IPv6 one. With neither, both UDP types are tried, one success
  // is enough, and the main type stays NONE.
  if (mvAddrType(&own4) == MV_ADDR_IPV4) {
    m_proc.MainAddr() = own4;
    m_proc.MainType() = MV_ADDR_TYPE_UDP4;
    ok = EnableType(MV_ADDR_TYPE_UDP4);
  } else if (mvAddrType(&own6) == MV_ADDR_IPV6) {
    m_proc.MainAddr() = own6;
    m_proc.MainType() = MV_ADDR_TYPE_UDP6;
    ok = EnableType(MV_ADDR_TYPE_UDP6);
  } else {
    const uint32_t a = EnableType(MV_ADDR_TYPE_UDP4);
    const uint32_t b = EnableType(MV_ADDR_TYPE_UDP6);
    ok = a | b;
  }
  // When no type came up, both entries and the main address are emptied, so a later call starts
  // from the off state.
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

// Besides answering, a match marks the peer connected: it takes the main type and the server's
// address as target.
bool CMVSocketConnectBasic::PeerIsServer(MV_PEER* peer) {
  if (!SameAddr(peer->addrMain, m_proc.SvrAddr())) return false;
  peer->uAddrType = m_proc.MainType();
  peer->uAddrTrying = MV_ADDR_TYPE_NONE;
  peer->addrTarget = m_proc.SvrAddr();
  return true;
}

uint32_t CMVSocketConnectBasic::SockConnectTry(MV_PEER* peer) {
  if (m_proc.IsServer()) return 1;
  if (peer == nullptr || m_proc.MainType() >= MV_ADDR_TYPES) return 1;
  if (peer->uAddrType < MV_ADDR_TYPES) return 1;
  if (PeerIsServer(peer)) return 1;
  return 1;  // no path search without the connect state machine
}

uint32_t CMVSocketConnectBasic::SockConnectTimer(MV_PEER*) { return 1; }

void CMVSocketConnectBasic::SockPeerReset(MV_PEER* peer) {
  if (m_proc.IsServer()) return;
  mvDebugTrace("CMVSocketProc::SockPeerReset, uParam=%u", peer->uSock);
  m_proc.PendingRemove(peer);
  const uint32_t now = m_proc.Second();
  peer->uLastSend = peer->uLastRecv = peer->uPeriodStamp = now;
  peer->uProbeCount = 0;
  peer->uProbeStamp = now;
  peer->uAddrType = MV_ADDR_TYPE_NONE;
  peer->uAddrTrying = MV_ADDR_TYPE_NONE;
  peer->uRemoteType = MV_ADDR_TYPE_NONE;
  peer->uHole = 1;
  peer->addrSeen = peer->addrMain;
  peer->addrDst = peer->addrMain;
}

// Returns 1 only on a client whose main address was lost or replaced; a server, a first address or
// an unchanged one gives 0.
uint32_t CMVSocketConnectBasic::OnAddrUpdate(uint32_t type, const MV_ADDR* addr) {
  MV_ADDR_TYPE_ENTRY* e = m_proc.TypeEntry(type);
  if (e == nullptr) return 0;
  if (addr == nullptr) {
    mvDebugTrace("CMVSocketProc::OnAddrUpdate, uAddrType=%u, drop", type);
    const bool main = m_proc.MainType() == type;
    e->uStatus = MV_ADDR_STATUS_OFF;
    e->addr = MV_ADDR{};
    if (main && !m_proc.IsServer()) {
      m_proc.MainType() = MV_ADDR_TYPE_NONE;
      return 1;
    }
    return 0;
  }
  // Has to be worked out before the entry is overwritten below.
  const bool changed = e->uStatus == MV_ADDR_STATUS_READY && !SameAddr(e->addr, *addr);
  e->addr = *addr;
  e->uStatus = MV_ADDR_STATUS_READY;
  if (m_proc.IsServer()) {
    // The server's main address is its own bound address.
    if (m_proc.MainType() == type) m_proc.MainAddr() = *addr;
    return 0;
  }
  return changed && m_proc.MainType() == type ? 1 : 0;
}
