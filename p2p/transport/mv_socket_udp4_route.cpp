// How the UDP4 driver reaches peers and hands their packets up: the send
// decisions of the client role, the receive paths of both roles, and what
// the socket process asks about a peer.
#include <cstring>

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_socket_udp4.h"
#include "p2p/transport/mv_socket_udp4_hole.h"
#include "p2p/transport/mv_trace.h"

namespace {

// Half of the server's kStaleSec of 120, so a peer that keeps sending is refreshed before its
// records count as stale.
constexpr uint32_t kServerRefreshSec = 60;  // the socket process lets a peer refresh the tables this often

// Turns a NAT type into the number that GetPeerInfo reports. Type 2 gives 5 with the full-cone
// flag and 7 without it; a type outside 1 to 3 gives 0.
uint32_t ThroughOf(uint32_t natType) {
  switch (natType & 0xFF) {
    case 1:
      return 4;
    case 2:
      return (natType & MV_UDP4_NAT_FULLCONE) != 0 ? 5 : 7;
    case 3:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

MV_UDP4_ROUTE CMVSocketUDP4::RoutePublic(const MV_UDP4_ADDR& to, const MV_ADDR* via, uint32_t flag) {
  const MV_UDP4_ADDR viaA = via != nullptr ? mvUdp4FromAddr(*via) : MV_UDP4_ADDR{};
  MV_UDP4_HOLE* h = HoleFind(to);
  if (h == nullptr) h = HoleFindByHole(to);
  // Proxy requests from sending: one per hole per second.
  auto ask = [&](MV_UDP4_HOLE* x) {
    // The second is stored plus one, so a field still at zero does not look like a request made in
    // second 0.
    if (viaA.ip == 0 || x->proxyAt == m_seconds + 1) return;
    x->proxyAt = m_seconds + 1;
    HoleSendExtPxy(x, viaA, nullptr, 0);
    x->via = viaA;
  };
  // A public peer can be sent to at once, so the send bit is set from the start; what varies is
  // the address, the tunnel and the TTL bit. An open hole takes precedence over the key, and no
  // new proxy request is made for it.
  MV_UDP4_ROUTE r{to, MV_UDP4_ROUTE_SEND};
  if (h == nullptr) {
    h = HoleAlloc(to);
    if (h != nullptr) ask(h);
    if (flag != 0) r.bits |= MV_UDP4_ROUTE_TTL;
  } else if (h->hole.ip != 0) {
    r.to = h->hole;
    if ((h->flags & MV_UDP4_HOLE_TUNNEL) != 0) r.bits |= MV_UDP4_ROUTE_TUNNEL;
  } else {
    r.to = h->key;
    if (flag != 0 && (h->flags & MV_UDP4_HOLE_EXTPXY) == 0) r.bits |= MV_UDP4_ROUTE_TTL;
    ask(h);
  }
  if (h != nullptr) h->sendSecond = m_seconds;
  mvDebugTrace("SocketUDP4::HoleSendStatusPub, Addr=%u.%u.%u.%u:%u, AddrSend=%u.%u.%u.%u:%u, uCanSend=%u, Tunnel=%u",
               MV_IP4_ARGS(to.ip), to.port, MV_IP4_ARGS(r.to.ip), r.to.port, r.bits & 1, (r.bits >> 1) & 1);
  return r;
}

MV_UDP4_ROUTE CMVSocketUDP4::RoutePrivate(const MV_UDP4_ADDR& to, const MV_ADDR* via) {
  const MV_UDP4_ADDR viaA = via != nullptr ? mvUdp4FromAddr(*via) : MV_UDP4_ADDR{};
  MV_UDP4_HOLE* h = HoleFind(to);
  auto ask = [&](MV_UDP4_HOLE* x) {
    if (viaA.ip == 0 || x->proxyAt == m_seconds + 1) return;
    x->proxyAt = m_seconds + 1;
    HoleSendProxy(x, viaA);
    x->via = viaA;
  };
  // Unlike RoutePublic this starts without the send bit: until an address behind the shared NAT is
  // known there is nowhere to send. The cases run from the best path to the worst: confirmed
  // private, back through the NAT, private address not yet confirmed, nothing known.
  MV_UDP4_ROUTE r{to, 0};
  if (h == nullptr) {
    h = HoleAlloc(to);
    if (h != nullptr) ask(h);
  } else if ((h->flags & MV_UDP4_HOLE_PRIVATE) != 0) {
    r = MV_UDP4_ROUTE{h->hole, MV_UDP4_ROUTE_SEND};
  } else if ((h->flags & MV_UDP4_HOLE_LOCALNAT) != 0) {
    r = MV_UDP4_ROUTE{mvIsPublicIPv4(h->hole.ip) ? h->hole : h->key, MV_UDP4_ROUTE_SEND};
  } else if (h->priv.ip != 0) {
    // The cast keeps a reply newer than the last send from looking like a long silence: sent at 10
    // and received at 11 gives -1, not a huge number. The call comes before sendSecond is updated
    // below, so it sees the previous send.
    HoleSendCnnt(h, static_cast<int32_t>(h->sendSecond - h->recvSecond) > 2);
    r = MV_UDP4_ROUTE{h->priv, MV_UDP4_ROUTE_SEND};
  } else {
    ask(h);
  }
  if (h != nullptr) {
    if (r.bits != 0 && (h->flags & MV_UDP4_HOLE_TUNNEL) != 0) r.bits |= MV_UDP4_ROUTE_TUNNEL;
    h->sendSecond = m_seconds;
  }
  mvDebugTrace("SocketUDP4::HoleSendStatusPriv, Addr=%u.%u.%u.%u:%u, AddrSend=%u.%u.%u.%u:%u, uCanSend=%u, Tunnel=%u",
               MV_IP4_ARGS(to.ip), to.port, MV_IP4_ARGS(r.to.ip), r.to.port, r.bits & 1, (r.bits >> 1) & 1);
  return r;
}

uint32_t CMVSocketUDP4::GetPeerInfo(const MV_ADDR* addr, uint32_t* through, MV_ADDR* addr1, MV_ADDR* addr2,
                                    MV_ADDR* addr3) {
  if (addr == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_cs);
  if (m_enabled == 0) return 0;
  // In the server role the answer is 1 with the output values left untouched.
  if (m_server != 0) return 1;
  const MV_UDP4_ADDR key = mvUdp4FromAddr(*addr);
  MV_UDP4_ADDR a1, a2, a3;
  uint32_t t;
  if (const MV_UDP4_HOLE* h = HoleFind(key)) {
    a1 = h->seen;
    a2 = h->hole;
    a3 = h->priv;
    // The same public IPv4 means both sit behind one NAT: 13 if packets came back through it, 12
    // otherwise.
    if (key.ip == m_pub.ip) {
      t = (h->flags & MV_UDP4_HOLE_LOCALNAT) != 0 ? 13 : 12;
    } else {
      t = ThroughOf(h->peerNat);
    }
  } else if (mvUdp4Same(key, m_svr)) {
    a1 = m_own;
    a2 = a3 = m_svr;
    t = mvIsPublicIPv4(m_svr.ip) ? ThroughOf(m_natType) : 12;
  } else {
    return 0;
  }
  if (through != nullptr) *through = t;
  if (addr1 != nullptr) *addr1 = mvUdp4ToAddr(a1);
  if (addr2 != nullptr) *addr2 = mvUdp4ToAddr(a2);
  if (addr3 != nullptr) *addr3 = mvUdp4ToAddr(a3);
  return 1;
}

void CMVSocketUDP4::Tunnel(const MV_ADDR* addrMain, const MV_ADDR*, const MV_ADDR* addrHole) {
  if (addrMain == nullptr || addrHole == nullptr) return;
  std::lock_guard<std::mutex> lock(m_cs);
  const MV_UDP4_ADDR main = mvUdp4FromAddr(*addrMain);
  const MV_UDP4_ADDR hole = mvUdp4FromAddr(*addrHole);
  // Goes on only if the peer has another public IPv4 and the hole address lies on the own one, as
  // the port update concerns the own NAT.
  if (m_pub.ip == 0 || main.ip == m_pub.ip || hole.ip != m_pub.ip) return;
  mvDebugTrace("SocketUDP4::Tunnel, AddrMain=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u", MV_IP4_ARGS(main.ip), main.port,
               MV_IP4_ARGS(hole.ip), hole.port);
  mvLogOut(3, "SocketUDP4::Tunnel, stAddrMain=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u", MV_IP4_ARGS(main.ip),
           main.port, MV_IP4_ARGS(hole.ip), hole.port);
  HelperUpdateNatPort(hole, false);
}

void CMVSocketUDP4::ActDataTunnel(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out) {
  constexpr uint32_t head = sizeof(MV_UDP4_PKT_TUNNEL);
  if (len - head < 4) return;
  if (m_server != 0) {
    ServerDataTunnel(p, len, from, out);
    return;
  }
  const MV_UDP4_ADDR got = mvUdp4GetAddr(p + offsetof(MV_UDP4_PKT_TUNNEL, from));
  const MV_UDP4_ADDR hdr{got.ip, got.port, 0};
  // The header names its sender only where the sender stands for it: itself, or a peer
  // whose learnt addresses include it. Anything else is the real sender's own packet.
  MV_UDP4_HOLE* h = mvUdp4Same(hdr, from) || mvUdp4Same(hdr, m_svr) ? nullptr : HoleFind(hdr);
  if (!mvUdp4Same(hdr, from) && (h == nullptr || !HoleStandsFor(h, from))) {
    mvDebugTrace("SocketUDP4::ActDataTunnel, header not from its sender. Addr=%u.%u.%u.%u:%u", MV_IP4_ARGS(from.ip),
                 from.port);
    RecvPathClient(from, from, head, len - head, out);
    return;
  }
  if (h != nullptr) h->recvSecond = m_seconds;
  RecvPathClient(hdr, from, head, len - head, out);
}

void CMVSocketUDP4::RecvPath(const MV_UDP4_ADDR& from, uint32_t offset, uint32_t length, Outbox& out) {
  if (m_server != 0) {
    out.recv = true;
    out.recvOffset = offset;
    out.recvLength = length;
    out.recvFrom = mvUdp4ToAddr(from);
    out.recvPeriod = kServerRefreshSec;
    return;
  }
  RecvPathClient(from, from, offset, length, out);
}

void CMVSocketUDP4::RecvPathClient(const MV_UDP4_ADDR& from, const MV_UDP4_ADDR& actual, uint32_t offset,
                                   uint32_t length, Outbox& out) {
  if (m_pub.ip == 0) return;
  MV_UDP4_ADDR up = from;
  // The server passes unchanged. A known public peer has its hole moved to the real source. With a
  // public server, a private sender must match a hole and is handed up under that hole's key, so
  // the layer above sees one address per peer; an unknown one is dropped.
  if (mvUdp4Same(from, m_svr)) {
    // the server: handed up as it is
  } else if (mvIsPublicIPv4(from.ip)) {
    if (MV_UDP4_HOLE* h = HoleFind(from)) {
      const MV_UDP4_ADDR src = actual.ip != 0 ? actual : from;
      if (HoleMayPoint(h, src)) h->hole = MV_UDP4_ADDR{src.ip, src.port, 0};
      h->recvSecond = m_seconds;
    }
  } else if (m_svrKind == MV_UDP4_KIND_PUBLIC) {
    MV_UDP4_HOLE* h = HoleFind(from);
    if (h == nullptr) h = HoleFindByHole(from);
    if (h == nullptr) return;
    h->recvSecond = m_seconds;
    up = h->key;
  }
  out.recv = true;
  out.recvOffset = offset;
  out.recvLength = length;
  out.recvFrom = mvUdp4ToAddr(MV_UDP4_ADDR{up.ip, up.port, 0});
}
