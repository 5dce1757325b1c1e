// Client role: the packets between peers. The private address exchange
// through the server for peers behind one NAT (132, 134), the connect
// packets (137, 138), the ExtPxy exchange through the server for peers
// behind different NATs (144, 146) with its connect packets (147, 148), and
// the hole packets (149, 150). Everything here runs under the driver's lock.
#include <algorithm>
#include <cstring>

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_socket_packets.h"
#include "p2p/transport/mv_socket_udp4.h"
#include "p2p/transport/mv_socket_udp4_hole.h"
#include "p2p/transport/mv_trace.h"

namespace {

// The eight bytes at off must lie inside the packet; the length is not checked here.
MV_UDP4_ADDR At(const uint8_t* p, uint32_t off) { return mvUdp4GetAddr(p + off); }
// Clears the second value, so that what a packet carries there does not get into a hole key or a
// stored address.
MV_UDP4_ADDR Plain(const MV_UDP4_ADDR& a) { return MV_UDP4_ADDR{a.ip, a.port, 0}; }

// A zero address leaves the slot's earlier learnt address in place, so a later packet with fewer
// addresses does not wipe it.
void Learn(MV_UDP4_HOLE* h, const MV_UDP4_ADDR cnnt[3]) {
  for (uint32_t i = 0; i < 3; ++i) {
    if (cnnt[i].ip != 0) h->learnt[i] = cnnt[i].ip;
  }
}

}  // namespace

// ---- same NAT: private address exchange ----

void CMVSocketUDP4::ActProxyRequestDown(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox&) {
  // Takes the packet in the client role and from the server's IPv4 and port; a peer cannot deliver
  // it directly.
  if (m_server != 0 || !mvUdp4Same(from, m_svr)) return;
  mvDebugTrace("SocketUDP4::ActProxyRequestDown");
  // Offset 28 names the client asked for. While the own public address is unknown m_pub.ip is
  // zero, and without the first test a packet with a zero address there would match.
  if (m_pub.ip == 0 || At(p, 28).ip != m_pub.ip) return;
  const MV_UDP4_ADDR src = Plain(At(p, 4));
  const MV_UDP4_ADDR srcPriv = Plain(At(p, 12));
  if (!mvIsPrivateIPv4(srcPriv.ip)) return;
  uint8_t r[MV_UDP4_PROXY_SIZE];
  // The reply is the request with a new action and the own address at 36. The rest must stay as it
  // came: ActProxyReplyUp sends it on to the address at 20 and compares the one at 28 with the
  // sender.
  std::memcpy(r, p, sizeof(r));
  r[1] = MV_UDP4_ACT_ProxyReplyUp;
  mvUdp4PutAddr(r + 36, m_own);
  // Sent before the hole is looked up, so the asking peer learns the own address even when no hole
  // can be had here.
  SendCtl(r, sizeof(r), from);
  MV_UDP4_HOLE* h = HoleFindOrAlloc(src);
  if (h == nullptr) return;
  h->priv = srcPriv;
  HoleSendCnnt(h, false);
  mvDebugTrace("SocketUDP4::ActProxyRequestDown, AddrSrc=%u.%u.%u.%u:%u, AddrSrcPriv=%u.%u.%u.%u:%u",
               MV_IP4_ARGS(src.ip), src.port, MV_IP4_ARGS(srcPriv.ip), srcPriv.port);
  mvLogOut(3, "SocketUDP4::ActProxyRequestDown, AddrSrc=%u.%u.%u.%u:%u, AddrSrcPriv=%u.%u.%u.%u:%u",
           MV_IP4_ARGS(src.ip), src.port, MV_IP4_ARGS(srcPriv.ip), srcPriv.port);
}

// Second half of the exchange, on the side that asked. Offset 36 holds what the peer's
// ActProxyRequestDown put there. The hole is looked up but not created, so a reply about an
// unknown peer changes nothing.
void CMVSocketUDP4::ActProxyReplyDown(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox&) {
  if (m_server != 0 || !mvUdp4Same(from, m_svr)) return;
  mvDebugTrace("SocketUDP4::ActProxyReplyDown");
  const MV_UDP4_ADDR dst = Plain(At(p, 28));
  const MV_UDP4_ADDR dstPriv = Plain(At(p, 36));
  MV_UDP4_HOLE* h = HoleFind(dst);
  if (h == nullptr || !mvIsPrivateIPv4(dstPriv.ip)) return;
  h->priv = dstPriv;
  HoleSendCnnt(h, false);
  mvDebugTrace("SocketUDP4::ActProxyReplyDown, AddrDst=%u.%u.%u.%u:%u, AddrDstPriv=%u.%u.%u.%u:%u",
               MV_IP4_ARGS(dst.ip), dst.port, MV_IP4_ARGS(dstPriv.ip), dstPriv.port);
  mvLogOut(3, "SocketUDP4::ActProxyReplyDown, AddrDst=%u.%u.%u.%u:%u, AddrDstPriv=%u.%u.%u.%u:%u",
           MV_IP4_ARGS(dst.ip), dst.port, MV_IP4_ARGS(dstPriv.ip), dstPriv.port);
}

// ---- connect packets ----

void CMVSocketUDP4::HoleSetFromCnnt(MV_UDP4_HOLE* h, const MV_UDP4_ADDR& from, const MV_UDP4_ADDR& seen) {
  // A packet from the peer's public IPv4 came back through the shared NAT, one from a non-public
  // address came directly. The direct path wins: once MV_UDP4_HOLE_PRIVATE is set, a packet by way
  // of the NAT no longer moves the hole, while a direct one still replaces a NAT path. A different
  // public address changes nothing.
  if (from.ip == h->key.ip) {
    h->flags |= MV_UDP4_HOLE_LOCALNAT;
    if ((h->flags & MV_UDP4_HOLE_PRIVATE) == 0 && HoleMayPoint(h, from)) {
      h->hole = from;
      h->seen = seen;
    }
  } else if (!mvIsPublicIPv4(from.ip) && HoleMayPoint(h, from)) {
    h->flags |= MV_UDP4_HOLE_PRIVATE;
    h->hole = from;
    h->seen = seen;
  }
}

void CMVSocketUDP4::ActCnntRequest(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox&) {
  mvDebugTrace("SocketUDP4::ActCnntRequest");
  // Only a peer this node or the server asked for has a hole; anyone else just gets the answer.
  if (MV_UDP4_HOLE* h = HoleFind(Plain(At(p, 4)))) {
    HoleSetFromCnnt(h, from, Plain(At(p, 20)));
    if ((p[2] & 1) != 0) h->flags |= MV_UDP4_HOLE_TUNNEL;
    const uint32_t priv = h->flags & MV_UDP4_HOLE_PRIVATE ? 1 : 0, local = h->flags & MV_UDP4_HOLE_LOCALNAT ? 1 : 0;
    mvDebugTrace("SocketUDP4::ActCnntRequest. AddrPub=%u.%u.%u.%u:%u, Addr=%u.%u.%u.%u:%u, Private=%u, LocalNat=%u",
                 MV_IP4_ARGS(h->key.ip), h->key.port, MV_IP4_ARGS(from.ip), from.port, priv, local);
    mvLogOut(3, "SocketUDP4::ActCnntRequest. AddrPub=%u.%u.%u.%u:%u, Addr=%u.%u.%u.%u:%u, Private=%u, LocalNat=%u",
             MV_IP4_ARGS(h->key.ip), h->key.port, MV_IP4_ARGS(from.ip), from.port, priv, local);
  }
  uint8_t r[MV_UDP4_CNNT_SIZE];
  std::memcpy(r, p, sizeof(r));
  r[1] = MV_UDP4_ACT_CnntReply;
  r[2] = 2;
  mvUdp4PutAddr(r + 20, from);
  mvUdp4PutAddr(r + 28, m_pub);
  mvUdp4PutAddr(r + 36, m_own);
  SendCtl(r, sizeof(r), from);
}

void CMVSocketUDP4::ActCnntReply(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox&) {
  mvDebugTrace("SocketUDP4::ActCnntReply");
  MV_UDP4_HOLE* h = HoleFind(Plain(At(p, 28)));
  if (h == nullptr) return;
  HoleSetFromCnnt(h, from, Plain(At(p, 20)));
  // Set even when HoleSetFromCnnt left the hole alone: any reply shows that the peer answers.
  // RoutePrivate measures the time since the last answer from this field.
  h->recvSecond = m_seconds;
  if ((p[2] & 2) != 0) h->flags |= MV_UDP4_HOLE_TUNNEL;
  const uint32_t priv = h->flags & MV_UDP4_HOLE_PRIVATE ? 1 : 0, local = h->flags & MV_UDP4_HOLE_LOCALNAT ? 1 : 0;
  mvDebugTrace("SocketUDP4::ActCnntReply. AddrPub=%u.%u.%u.%u:%u, Addr=%u.%u.%u.%u:%u, Private=%u, LocalNat=%u",
               MV_IP4_ARGS(h->key.ip), h->key.port, MV_IP4_ARGS(from.ip), from.port, priv, local);
  mvLogOut(3, "SocketUDP4::ActCnntReply. AddrPub=%u.%u.%u.%u:%u, Addr=%u.%u.%u.%u:%u, Private=%u, LocalNat=%u",
           MV_IP4_ARGS(h->key.ip), h->key.port, MV_IP4_ARGS(from.ip), from.port, priv, local);
}

// ---- different NATs: the ExtPxy exchange ----

void CMVSocketUDP4::ActExtPxyRequestDown(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox&) {
  if (m_server != 0 || !mvUdp4Same(from, m_svr)) return;
  mvDebugTrace("SocketUDP4::ActExtPxyRequestDown");
  const MV_UDP4_ADDR src = Plain(At(p, 12));
  const uint32_t srcNat = mvGetBE16(p + 76);
  const uint32_t srcRute = p[78];
  const MV_UDP4_ADDR cnnt[3] = {At(p, 28), At(p, 36), At(p, 44)};
  uint32_t use = 3;
  bool resend = false;
  // The low byte is the NAT type. A source of another type than 3 gets one packet. A source of
  // type 3 gets three, unless both ends have type 3 and the source's symmetRute is 3, which gives
  // none.
  if ((srcNat & 0xFF) != 3) {
    use = 1;
  } else if ((m_natType & 0xFF) == 3) {
    if (m_symmetRute == 3) {
      use = srcRute != 3 ? 3 : 0;
    } else if (srcRute == 3) {
      use = 0;
      const MV_UDP4_ADDR want = At(p, 52);
      const uint32_t range = std::max<uint32_t>(m_portRange, 1);
      // The port the source aimed at must lie in the own range: with start 5000 and range 4, ports
      // 5000 to 5003 pass and 5004 asks for a resend. A range of 0 counts as 1. The sum is taken
      // in at least 32 bits, so it does not wrap at 65535.
      resend = !(want.ip == m_sameIp && want.port >= m_portStart && want.port < m_portStart + range);
    }
  }
  if (resend) {
    mvDebugTrace("SocketUDP4::ActExtPxyRequestDown, Dest connect port not match, need to resend proxy request.");
    mvLogOut(3, "SocketUDP4::ActExtPxyRequestDown, Dest connect port not match, need to resend proxy request.");
  }
#define MV_EXTPXY_DOWN_FMT                                                                                         \
  "SocketUDP4::ActExtPxyRequestDown, AddrSrc=%u.%u.%u.%u:%u, NatType=%u, NatFlag=%u, uSymmetRuteSrc=%u, "        \
  "AddrCnnt0=%u.%u.%u.%u:%u, AddrCnnt1=%u.%u.%u.%u:%u, AddrCnnt2=%u.%u.%u.%u:%u, uUseCnntSize=%u"
#define MV_EXTPXY_DOWN_ARGS                                                                                         \
  MV_IP4_ARGS(src.ip), src.port, srcNat & 0xFF, srcNat & ~0xFFu, srcRute, MV_IP4_ARGS(cnnt[0].ip), cnnt[0].port, \
      MV_IP4_ARGS(cnnt[1].ip), cnnt[1].port, MV_IP4_ARGS(cnnt[2].ip), cnnt[2].port, use
  mvDebugTrace(MV_EXTPXY_DOWN_FMT, MV_EXTPXY_DOWN_ARGS);
  mvLogOut(3, MV_EXTPXY_DOWN_FMT, MV_EXTPXY_DOWN_ARGS);
#undef MV_EXTPXY_DOWN_FMT
#undef MV_EXTPXY_DOWN_ARGS
  if (MV_UDP4_HOLE* h = HoleFindOrAlloc(src)) {
    Learn(h, cnnt);
    if (use > 0) HoleSendExtCnnt(h, cnnt, use);
    // From here on RoutePublic leaves out the TTL bit for this peer.
    h->flags |= MV_UDP4_HOLE_EXTPXY;
    h->peerNat = srcNat;
  }
  uint8_t r[MV_UDP4_EXTPXY_SIZE];
  std::memcpy(r, p, sizeof(r));
  r[1] = MV_UDP4_ACT_ExtPxyReplyUp;
  // Bit 0 carries the resend wish back; ActExtPxyReplyDown reads it there.
  r[2] = resend ? 1 : 0;
  MV_UDP4_ADDR own[3];
  FillCnntAddrs(cnnt[0], own);
  // Offsets 52, 60 and 68 are where ActExtPxyReplyDown looks for the connect addresses. The
  // source's own fields go back unchanged, and the server needs those at 4 and 20 to pass the
  // reply on.
  for (uint32_t i = 0; i < 3; ++i) mvUdp4PutAddr(r + 52 + 8 * i, own[i]);
  mvPutBE16(r + 80, static_cast<uint16_t>(m_natType));
  r[82] = static_cast<uint8_t>(m_symmetRute);
  r[83] = 0;
  SendCtl(r, sizeof(r), from);
}

void CMVSocketUDP4::ActExtPxyReplyDown(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox& out) {
  if (m_server != 0 || !mvUdp4Same(from, m_svr)) return;
  mvDebugTrace("SocketUDP4::ActExtPxyReplyDown");
  const MV_UDP4_ADDR dst = Plain(At(p, 20));
  const uint32_t dstNat = mvGetBE16(p + 80);
  const uint32_t dstRute = p[82];
  const MV_UDP4_ADDR cnnt[3] = {At(p, 52), At(p, 60), At(p, 68)};
  const uint32_t ownRute = m_symmetRute;
  uint32_t use = 3;
  bool resend = false, giveUp = false;
  // The first matching case decides. A peer of another type than 3 gets one packet; an own type
  // other than 3 gives three. With type 3 on both ends, symmetRute 3 and 3 gives up, peer 2 and
  // own 0 gives one, peer 2 and own 3 gives none but may resend, and peer 2 and own 1 keeps the
  // initial three.
  if ((dstNat & 0xFF) != 3) {
    use = 1;
  } else if ((m_natType & 0xFF) != 3) {
    use = 3;
  } else if (dstRute == 3 && ownRute == 3) {
    use = 0;
    giveUp = true;
  } else if ((dstRute >= 1 && dstRute <= 3 && ownRute == 0) || dstRute == 0) {
    use = 1;
  } else if ((dstRute == 1 || dstRute == 2) && ownRute == 3) {
    use = 0;
    resend = (p[2] & 1) != 0;
  }
  if (MV_UDP4_HOLE* h = HoleFind(dst)) {
    Learn(h, cnnt);
    // MV_UDP4_HOLE_RESENT limits the repeat to one while it stays set. The repeated request can
    // bring another reply with the resend bit, and without the flag the two clients could keep
    // asking each other. The address from is the server, as tested at the top.
    if (resend && (h->flags & MV_UDP4_HOLE_RESENT) == 0) {
      h->flags |= MV_UDP4_HOLE_RESENT;
      HoleSendExtPxy(h, from, cnnt, 3);
    } else if (!resend && use > 0) {
      HoleSendExtCnnt(h, cnnt, use);
    }
    h->flags |= MV_UDP4_HOLE_EXTPXY;
    h->peerNat = dstNat;
  }
#define MV_EXTPXY_RDOWN_FMT                                                                                     \
  "SocketUDP4::ActExtPxyReplyDown, AddrDst=%u.%u.%u.%u:%u, NatType=%u, NatFlag=%u, uSymmetRuteDst=%u, "       \
  "AddrCnnt0=%u.%u.%u.%u:%u, AddrCnnt1=%u.%u.%u.%u:%u, AddrCnnt2=%u.%u.%u.%u:%u, uUseCnntSize=%u"
#define MV_EXTPXY_RDOWN_ARGS                                                                                      \
  MV_IP4_ARGS(dst.ip), dst.port, dstNat & 0xFF, dstNat & ~0xFFu, dstRute, MV_IP4_ARGS(cnnt[0].ip), cnnt[0].port, \
      MV_IP4_ARGS(cnnt[1].ip), cnnt[1].port, MV_IP4_ARGS(cnnt[2].ip), cnnt[2].port, use
  mvDebugTrace(MV_EXTPXY_RDOWN_FMT, MV_EXTPXY_RDOWN_ARGS);
  mvLogOut(3, MV_EXTPXY_RDOWN_FMT, MV_EXTPXY_RDOWN_ARGS);
#undef MV_EXTPXY_RDOWN_FMT
#undef MV_EXTPXY_RDOWN_ARGS
  // Offset 4 is this client as the server saw it: ActExtPxyRequestUp wrote it and the reply
  // carried it back.
  HelperUpdateNatPort(At(p, 4), false);
  if (giveUp) {
    // Reported even if no hole for the peer exists. Action 0 marks the failed attempt;
    // ActExtCnntReply reports success with action 1.
    out.connect = true;
    out.connectPeer = mvUdp4ToAddr(dst);
    out.connectAction = 0;
  }
}

void CMVSocketUDP4::ActExtCnntRequest(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox&) {
  if (m_server != 0) return;
  mvDebugTrace("ActExtCnntRequest");
  const MV_UDP4_ADDR to = At(p, 4);
  if (MV_UDP4_HOLE* h = HoleFind(Plain(At(p, 12)))) {
    if (HoleMayPoint(h, from)) {
      if (!mvUdp4Same(to, m_pub)) h->flags |= MV_UDP4_HOLE_TUNNEL;
      h->seen = Plain(to);
      h->hole = from;
      h->priv = Plain(At(p, 28));
      mvDebugTrace("SocketUDP4::ActExtCnntRequest, AddrSrc=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
                   "AddrPrivRmt=%u.%u.%u.%u:%u",
                   MV_IP4_ARGS(h->key.ip), h->key.port, MV_IP4_ARGS(from.ip), from.port, MV_IP4_ARGS(h->priv.ip),
                   h->priv.port);
      mvLogOut(3, "SocketUDP4::ActExtCnntRequest, AddrSrc=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
               "AddrPrivRmt=%u.%u.%u.%u:%u",
               MV_IP4_ARGS(h->key.ip), h->key.port, MV_IP4_ARGS(from.ip), from.port, MV_IP4_ARGS(h->priv.ip),
               h->priv.port);
    }
  }
  uint8_t r[MV_UDP4_EXTCNNT_SIZE];
  std::memcpy(r, p, sizeof(r));
  r[1] = MV_UDP4_ACT_ExtCnntReply;
  mvUdp4PutAddr(r + 4, from);
  mvUdp4PutAddr(r + 28, m_own);
  SendCtl(r, sizeof(r), from);
  HelperUpdateNatPort(to, false);
}

void CMVSocketUDP4::ActExtCnntReply(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox& out) {
  if (m_server != 0) return;
  mvDebugTrace("ActExtCnntReply");
  const MV_UDP4_ADDR to = At(p, 4);
  MV_UDP4_HOLE* h = HoleFind(Plain(At(p, 20)));
  // One decision serves twice: it lets the hole be pointed at from, and further down it lets the
  // connection be reported. The pointer h is used again after HelperUpdateNatPort, so that call
  // must not release the hole.
  const bool pointed = h != nullptr && HoleMayPoint(h, from);
  if (pointed) {
    if (!mvUdp4Same(to, m_pub)) h->flags |= MV_UDP4_HOLE_TUNNEL;
    h->seen = Plain(to);
    h->hole = from;
    h->priv = Plain(At(p, 28));
    h->recvSecond = m_seconds;
    mvDebugTrace("SocketUDP4::ActExtCnntReply, AddrDst=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
                 "AddrPrivRmt=%u.%u.%u.%u:%u",
                 MV_IP4_ARGS(h->key.ip), h->key.port, MV_IP4_ARGS(from.ip), from.port, MV_IP4_ARGS(h->priv.ip),
                 h->priv.port);
    mvLogOut(3, "SocketUDP4::ActExtCnntReply, AddrDst=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
             "AddrPrivRmt=%u.%u.%u.%u:%u",
             MV_IP4_ARGS(h->key.ip), h->key.port, MV_IP4_ARGS(from.ip), from.port, MV_IP4_ARGS(h->priv.ip),
             h->priv.port);
  }
  HelperUpdateNatPort(to, false);
  if (pointed) {
    out.connect = true;
    // The peer is reported by its key, the public address it is known by, and not by the hole
    // address that the packets really go to.
    out.connectPeer = mvUdp4ToAddr(h->key);
    out.connectAction = 1;
  }
}

// ---- hole packets ----

void CMVSocketUDP4::ActExtHoleRequest(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox&) {
  if (m_server != 0) return;
  mvDebugTrace("ActExtHoleRequest");
  if (MV_UDP4_HOLE* h = HoleFind(Plain(At(p, 4)))) {
    // A request may move the hole but does not set recvSecond; that is left to the reply, which
    // proves that packets pass both ways.
    if (HoleMayPoint(h, from)) h->hole = from;
  }
  uint8_t r[MV_UDP4_EXTHOLE_SIZE];
  std::memcpy(r, p, sizeof(r));
  r[1] = MV_UDP4_ACT_ExtHoleReply;
  // The reply states the own public address at 4 and leaves offset 12 as it came, since
  // ActExtHoleReply finds its hole by that field.
  mvUdp4PutAddr(r + 4, m_pub);
  SendCtl(r, sizeof(r), from);
}

void CMVSocketUDP4::ActExtHoleReply(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox&) {
  if (m_server != 0) return;
  mvDebugTrace("ActExtHoleReply");
  MV_UDP4_HOLE* h = HoleFind(Plain(At(p, 12)));
  if (h == nullptr || !HoleMayPoint(h, from)) return;
  h->hole = from;
  h->recvSecond = m_seconds;
}
