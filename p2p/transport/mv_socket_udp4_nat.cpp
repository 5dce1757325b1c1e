// Client role: the public address from the server's LoopReplies, the
// external loop through the three proxies, the NAT classification and the
// full cone test. Everything here runs under the driver's lock.
#include <algorithm>
#include <cstring>

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_socket_packets.h"
#include "p2p/transport/mv_socket_udp4.h"
#include "p2p/transport/mv_trace.h"

namespace {

constexpr uint32_t kLoopFirstSec = 3;
constexpr uint32_t kLoopMaxSec = 60;  // interval cap while no reply has come
// tries is compared with >, so a proxy is flagged on the call after its eleventh unanswered
// request.
constexpr uint32_t kPxyGiveUp = 10;   // unanswered ExtLoopRequests before a proxy is flagged
constexpr uint32_t kPxySettleTries = 3;
constexpr uint32_t kPxySettleSec = 3;

}  // namespace

// While m_natInfo is set, the head carries 1 and the NAT block is filled in; ActLoopReply clears
// m_natInfo when the reply has that bit. The proxy flags go along so that the server sees which
// proxies were given up.
void CMVSocketUDP4::SendLoopRequest() {
  mvDebugTrace("SocketUDP4::SendLoopRequest");
  uint8_t p[sizeof(MV_UDP4_PKT_LOOP)] = {};
  mvUdp4PutHead(p, MV_UDP4_ACT_LoopRequest, m_natInfo != 0 ? 1 : 0);
  mvUdp4PutAddr(p + offsetof(MV_UDP4_PKT_LOOP, own), m_own);
  for (uint32_t i = 0; i < MV_UDP4_PXY_SLOTS; ++i) {
    mvUdp4PutAddr(p + offsetof(MV_UDP4_PKT_LOOP, proxy) + 8 * i,
                  MV_UDP4_ADDR{m_pxy[i].ip, m_pxy[i].port, m_pxy[i].flags});
  }
  if (m_natInfo != 0) {
    uint8_t* n = p + offsetof(MV_UDP4_PKT_LOOP, nat);
    mvPutBE16(n + offsetof(MV_UDP4_PKT_NAT, natType), static_cast<uint16_t>(m_natType));
    n[offsetof(MV_UDP4_PKT_NAT, natKeep)] = static_cast<uint8_t>(std::min<uint32_t>(m_natKeep, 255));
    n[offsetof(MV_UDP4_PKT_NAT, symmetRute)] = static_cast<uint8_t>(m_symmetRute);
    std::memcpy(n + offsetof(MV_UDP4_PKT_NAT, sameIp), &m_sameIp, 4);
    // The range goes in the upper half and the start in the lower: range 10 and start 50000 give
    // 0x000AC350. ActLoopReply splits it the same way, and both do so only for rute 2.
    if (m_symmetRute == 2) mvPutBE32(n + offsetof(MV_UDP4_PKT_NAT, portSpan), m_portRange << 16 | (m_portStart & 0xFFFF));
  }
  SendCtl(p, sizeof(p), m_svr);
}

void CMVSocketUDP4::LoopTimer() {
  if (!IsClientBehindPublicServer()) return;
  // A node with a public address of its own has no mapping to keep alive, so it stops once its
  // type is known.
  if (m_ownKind == MV_UDP4_KIND_PUBLIC && (m_natType & 0xFF) != 0) return;
  uint32_t interval;
  if (m_pub.ip == 0) {
    // Without a reply the first waits are 3 seconds; from the third try they are 9, 12, 15 and so
    // on, up to 60 at the twentieth. A reply sets m_loopTries back to 0.
    interval = m_loopTries < 3 ? kLoopFirstSec : std::min(3 * m_loopTries, kLoopMaxSec);
  } else {
    interval = m_natKeep;
  }
  if (m_seconds - m_loopSecond < interval) return;
  ++m_loopTries;
  m_loopSecond = m_seconds;
  SendLoopRequest();
  // Mappings on the other public IPs are not refreshed by traffic to the server, so the proxies
  // are contacted as well.
  if (m_pub.ip != 0 && (m_natType & MV_UDP4_NAT_MULTIIP) != 0) SendExtLoopRequest();
}

void CMVSocketUDP4::NatTimer() {
  if (m_server != 0) return;
  if (!IsClientBehindPublicServer() || m_pub.ip == 0) {
    HoleSweep();  // holes age whatever the server's address kind
    return;
  }
  switch (m_natType & 0xFF) {
    case 0:
      SendExtLoopRequest();
      HelperCheckNatInfo();
      HoleSweep();
      break;
    case 1:
    case 2:
      HoleSweep();
      break;
    case 3:
      HoleKeepAlive();
      break;
    default:
      break;
  }
}

void CMVSocketUDP4::ActLoopReply(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out) {
  if (!mvUdp4Same(from, m_svr)) return;
  mvDebugTrace("SocketUDP4::ActLoopReply");
  // Read before m_pub is overwritten; the test further down needs to know whether this is the
  // first reply.
  const bool hadPub = m_pub.ip != 0;
  m_pub = mvUdp4GetAddr(p + offsetof(MV_UDP4_PKT_LOOP, seen));
  m_loopTries = 0;
  mvDebugTrace("SocketUDP4::ActLoopReply, AddrPub=%u.%u.%u.%u:%u", MV_IP4_ARGS(m_pub.ip), m_pub.port);
  mvLogOut(3, "SocketUDP4::ActLoopReply, AddrPub=%u.%u.%u.%u:%u", MV_IP4_ARGS(m_pub.ip), m_pub.port);
  if (len >= sizeof(MV_UDP4_PKT_LOOP)) {
    const uint8_t* n = p + offsetof(MV_UDP4_PKT_LOOP, nat);
    // The server's NAT data is taken only when no local finding waits for delivery; otherwise the
    // reply would overwrite a result the server has not yet confirmed.
    if (m_natInfo == 0) {
      const uint32_t keep = n[offsetof(MV_UDP4_PKT_NAT, natKeep)];
      // A value of 11 or more is taken as a finished keep time and ends the detection. Anything
      // lower becomes 10, which makes the end of this method call DetectInit.
      if (keep >= 11) {
        m_natKeep = keep;
        DetectClean();
      } else {
        m_natKeep = 10;
      }
      m_natType = mvGetBE16(n + offsetof(MV_UDP4_PKT_NAT, natType));
      m_symmetRute = n[offsetof(MV_UDP4_PKT_NAT, symmetRute)];
      std::memcpy(&m_sameIp, n + offsetof(MV_UDP4_PKT_NAT, sameIp), 4);
      if (m_symmetRute == 2) {
        const uint32_t span = mvGetBE32(n + offsetof(MV_UDP4_PKT_NAT, portSpan));
        m_portStart = span & 0xFFFF;
        m_portRange = span >> 16;
      }
      // Must follow the assignments above, since the repeated requests carry these NAT values to
      // the peers.
      HoleRepeatProxy();
      mvDebugTrace(
          "SocketUDP4::ActLoopReply, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u, SameIP=%u.%u.%u.%u, "
          "uPortStart=%u, uPortRange=%u",
          m_natType & 0xFF, m_natType & ~0xFFu, m_natKeep, m_symmetRute, MV_IP4_ARGS(m_sameIp), m_portStart,
          m_portRange);
      mvLogOut(3,
               "SocketUDP4::ActLoopReply, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u, SameIP=%u.%u.%u.%u, "
               "uPortStart=%u, uPortRange=%u",
               m_natType & 0xFF, m_natType & ~0xFFu, m_natKeep, m_symmetRute, MV_IP4_ARGS(m_sameIp), m_portStart,
               m_portRange);
    } else if ((p[2] & 1) != 0) {
      m_natInfo = 0;  // the server has it
    }
  }
  bool changed = false;
  for (uint32_t i = 0; i < MV_UDP4_PXY_SLOTS; ++i) {
    const MV_UDP4_ADDR a = mvUdp4GetAddr(p + offsetof(MV_UDP4_PKT_LOOP, proxy) + 8 * i);
    MV_UDP4_PXY& s = m_pxy[i];
    // A slot filled for the first time is no change; a replaced address or a proxy that had been
    // flagged is.
    if ((s.flags & 1) != 0 || (s.ip != 0 && (s.ip != a.ip || s.port != a.port))) changed = true;
    s.ip = a.ip;
    s.port = a.port;
    s.flags = 0;
  }
  // The proxies are asked again when their set changed, when the type is still unknown, or when a
  // first reply shows a port below the stored start, which means the stored port range no longer
  // fits.
  if (changed || (m_natType & 0xFF) == 0 ||
      ((m_natType & 0xFF) == 3 && !hadPub && m_symmetRute == 2 && m_pub.port < m_portStart)) {
    for (MV_UDP4_PXY& s : m_pxy) {
      // Old observations are dropped so that HelperCheckNatInfo does not mix them with the new
      // answers.
      s.seen = MV_UDP4_ADDR{};
      s.tries = 0;
    }
    SendExtLoopRequest();
  }
  out.addrUpdate = true;
  out.addr = mvUdp4ToAddr(m_pub);
  mvDebugTrace("SocketUDP4::ActLoopReply, Pxy0=%u.%u.%u.%u:%u, Pxy1=%u.%u.%u.%u:%u, Pxy2=%u.%u.%u.%u:%u",
               MV_IP4_ARGS(m_pxy[0].ip), m_pxy[0].port, MV_IP4_ARGS(m_pxy[1].ip), m_pxy[1].port,
               MV_IP4_ARGS(m_pxy[2].ip), m_pxy[2].port);
  mvLogOut(3, "SocketUDP4::ActLoopReply, Pxy0=%u.%u.%u.%u:%u, Pxy1=%u.%u.%u.%u:%u, Pxy2=%u.%u.%u.%u:%u",
           MV_IP4_ARGS(m_pxy[0].ip), m_pxy[0].port, MV_IP4_ARGS(m_pxy[1].ip), m_pxy[1].port,
           MV_IP4_ARGS(m_pxy[2].ip), m_pxy[2].port);
  if (m_natKeep < 11) DetectInit();
  // Passing true keeps a reply from setting off another LoopRequest.
  HelperUpdateNatPort(m_pub, true);
}

// Asks each usable proxy which public address it sees. A proxy past the limit is flagged rather
// than asked, and the server is told once after the loop. tries falls back to 0 on an answer or
// when ActLoopReply finds the set changed.
void CMVSocketUDP4::SendExtLoopRequest() {
  bool marked = false;
  for (MV_UDP4_PXY& s : m_pxy) {
    if (s.ip == 0) continue;
    if (s.tries > kPxyGiveUp) {
      s.flags |= 1;
      marked = true;
      continue;
    }
    uint8_t p[sizeof(MV_UDP4_PKT_EXTLOOP)] = {};
    mvUdp4PutHead(p, MV_UDP4_ACT_ExtLoopRequest, 0);
    mvUdp4PutAddr(p + offsetof(MV_UDP4_PKT_EXTLOOP, addr), m_pub);
    SendCtl(p, sizeof(p), MV_UDP4_ADDR{s.ip, s.port, 0});
    ++s.tries;
    s.lastSend = m_seconds;
  }
  if (marked) SendLoopRequest();
}

void CMVSocketUDP4::ActExtLoopRequest(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox&) {
  mvDebugTrace("SocketUDP4::ActExtLoopRequest");
  mvLogOut(3, "SocketUDP4::ActExtLoopRequest");
  uint8_t r[sizeof(MV_UDP4_PKT_EXTLOOP)];
  // Dispatch has already checked the length against this size. The reply is the request with a new
  // action and, in place of the sender's own claim, the address it arrived from.
  std::memcpy(r, p, sizeof(r));
  r[1] = MV_UDP4_ACT_ExtLoopReply;
  mvUdp4PutAddr(r + offsetof(MV_UDP4_PKT_EXTLOOP, addr), from);
  SendCtl(r, sizeof(r), from);
  mvLogOut(3, "SocketUDP4::ActExtLoopRequest finish, Addr=%u.%u.%u.%u:%u", MV_IP4_ARGS(from.ip), from.port);
}

void CMVSocketUDP4::ActExtLoopReply(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox&) {
  if (m_server != 0) return;
  mvDebugTrace("SocketUDP4::ActExtLoopReply");
  const MV_UDP4_ADDR ext = mvUdp4GetAddr(p + offsetof(MV_UDP4_PKT_EXTLOOP, addr));
  mvDebugTrace("SocketUDP4::ActExtLoopReply, AddrPubExt=%u.%u.%u.%u:%u", MV_IP4_ARGS(ext.ip), ext.port);
  mvLogOut(3, "SocketUDP4::ActExtLoopReply, AddrPubExt=%u.%u.%u.%u:%u", MV_IP4_ARGS(ext.ip), ext.port);
  for (MV_UDP4_PXY& s : m_pxy) {
    if (s.ip == 0 || s.ip != from.ip || s.port != from.port) continue;
    // Compared before seen is overwritten. An unchanged address only renews the slot's counters; a
    // new one triggers the classification.
    const bool same = mvUdp4Same(s.seen, ext);
    s.tries = 0;
    s.lastSend = m_seconds;
    if (!same) {
      s.seen = ext;
      HelperCheckNatInfo();
    }
    return;
  }
}

// Classifies the NAT by comparing the public address seen by the server with those seen by the
// proxies. It waits until each slot is empty, has answered or has been silent long enough, and
// needs at least one proxy answer. Returns 1 when the stored result changed.
uint32_t CMVSocketUDP4::HelperCheckNatInfo() {
  uint32_t settled = 0;
  for (const MV_UDP4_PXY& s : m_pxy) {
    if (s.ip == 0 || s.seen.ip != 0 || s.tries > kPxySettleTries || m_seconds - s.lastSend >= kPxySettleSec) {
      ++settled;
    }
  }
  if (settled < MV_UDP4_PXY_SLOTS) return 0;
  MV_UDP4_ADDR list[1 + MV_UDP4_PXY_SLOTS];
  uint32_t n = 0;
  list[n++] = m_pub;
  for (const MV_UDP4_PXY& s : m_pxy) {
    if (s.seen.ip != 0) list[n++] = s.seen;
  }
  if (n < 2) return 0;
  uint32_t cnt[1 + MV_UDP4_PXY_SLOTS], lo[1 + MV_UDP4_PXY_SLOTS], hi[1 + MV_UDP4_PXY_SLOTS];
  // For each observation, counts how many share its IP and finds their lowest and highest port.
  for (uint32_t i = 0; i < n; ++i) {
    cnt[i] = 0;
    lo[i] = 0xFFFF;
    hi[i] = 0;
    for (uint32_t j = 0; j < n; ++j) {
      if (list[j].ip != list[i].ip) continue;
      ++cnt[i];
      lo[i] = std::min<uint32_t>(lo[i], list[j].port);
      hi[i] = std::max<uint32_t>(hi[i], list[j].port);
    }
  }
  uint32_t k = 0;
  while (k < n && cnt[k] <= 1) ++k;
  // k is the first observation whose IP occurs twice; if no IP repeats, it falls back to the
  // server's view.
  if (k == n) k = 0;
  const uint32_t sameIp = list[k].ip;
  const int32_t p0 = list[0].port;
  int32_t range = 0;
  int32_t last = p0;
  for (uint32_t j = 1; j < n; ++j) {
    if (list[j].ip != sameIp) continue;
    const int32_t port = list[j].port;
    last = port;
    const int32_t prev = list[j - 1].port;
    if (port > prev) {
      const int32_t d = port - prev;
      // Keeps the largest upward step below 20. Ports 50000, 50002, 50005 and 50007 give steps 2,
      // 3 and 2, so range is 3.
      if (range < d && d < 20) range = d;
    } else if (std::abs(port - p0) > 1024 && port - 1024 < 8192) {
      range = 5;
    }
  }
  uint32_t type = 0;
  uint32_t flags = m_natType & MV_UDP4_NAT_FULLCONE;  // found by its own test, kept
  if (cnt[k] > 1) {
    // Type 2 needs one port for all observations on the server's IP: the mapping does not depend
    // on the destination. If no IP repeats, the type stays 0 and NatTimer goes on probing.
    type = (lo[k] == hi[k] && k == 0) ? 2 : 3;
    if (cnt[k] < n) flags |= MV_UDP4_NAT_MULTIIP;
  }
  uint32_t rute = 0;
  if (type == 3) {
    // Ports that climb slowly give rute 1: p0 50000 and last 50005 differ by 5, within the 29
    // allowed.
    if (last >= p0 && last - p0 <= 29) {
      rute = 1;
      range = std::max(range, 10);
    } else {
      bool byPort = false;
      if (k == 0 && m_pxy[0].ip != 0) {
        // Tests whether the port follows the destination port. With server port 8000, proxy port
        // 9000 and p0 50000, e becomes 51000; rute 3 is chosen if the first answering proxy saw
        // exactly that port.
        int32_t d = static_cast<int32_t>(m_svr.port) - m_pxy[0].port;
        if (m_pxy[0].port >= m_svr.port) d += 65536;
        int32_t e = p0 - d;
        if (p0 <= d) e += 65536;
        if (e < 1024) e += 1024;
        byPort = e == static_cast<int32_t>(list[1].port);
      }
      if (byPort) {
        rute = 3;
        range = std::max(range, 10);
      } else if (range <= 10) {
        rute = 2;
        range = 10;
      }
    }
  }
  const uint32_t word = type | flags;
  bool changed = false;
  if (word != m_natType || rute != m_symmetRute || sameIp != m_sameIp) {
    m_natType = word;
    m_symmetRute = rute;
    m_sameIp = sameIp;
    changed = true;
  }
  if (rute == 2 && (m_portStart != static_cast<uint32_t>(last) || m_portRange != static_cast<uint32_t>(range))) {
    m_portStart = static_cast<uint32_t>(last);
    m_portRange = static_cast<uint32_t>(range);
    changed = true;
  }
  if (changed) {
    // The finding stays pending until the server confirms it, so later LoopRequests repeat it. The
    // fields are stored before the peers are informed because those requests read them.
    m_natInfo = 1;
    SendLoopRequest();
    HoleRepeatProxy();
  }
  mvDebugTrace(
      "SocketUDP4::HelperCheckNatInfo, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u, SameIP=%u.%u.%u.%u, "
      "uPortStart=%u, uPortRange=%u",
      m_natType & 0xFF, m_natType & ~0xFFu, m_natKeep, m_symmetRute, MV_IP4_ARGS(m_sameIp), m_portStart, m_portRange);
  mvLogOut(3,
           "SocketUDP4::HelperCheckNatInfo, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u, SameIP=%u.%u.%u.%u, "
           "uPortStart=%u, uPortRange=%u",
           m_natType & 0xFF, m_natType & ~0xFFu, m_natKeep, m_symmetRute, MV_IP4_ARGS(m_sameIp), m_portStart,
           m_portRange);
  return changed ? 1 : 0;
}

void CMVSocketUDP4::HelperUpdateNatPort(const MV_UDP4_ADDR& a, bool fromLoopReply) {
  if ((m_natType & 0xFF) != 3 || (m_symmetRute != 1 && m_symmetRute != 2)) return;
  // The start only moves up, and only for the IP chosen by the classification, so a late packet
  // with an older port can't pull it back.
  if (a.ip != m_sameIp || a.port <= m_portStart) return;
  m_portStart = a.port;
  mvDebugTrace("SocketUDP4::HelperUpdateNatPort, Changed. uPort=%u", m_portStart);
  mvLogOut(3, "SocketUDP4::HelperUpdateNatPort, Changed. uPort=%u", m_portStart);
  // Only rute 2 sends its start to the server, so only then is a LoopRequest worthwhile.
  if (m_symmetRute == 2 && !fromLoopReply) {
    m_natInfo = 1;
    SendLoopRequest();
  }
  HoleRepeatProxy();
}

void CMVSocketUDP4::ActExtFullConeForward(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox&) {
  if (m_server != 0 || !mvUdp4Same(from, m_svr)) return;
  mvDebugTrace("SocketUDP4::ActExtFullConeForward");
  const MV_UDP4_ADDR target = mvUdp4GetAddr(p + offsetof(MV_UDP4_PKT_FULLCONE, target));
  // The test needs a sender the target has never contacted. With a hole between the two, the
  // target's NAT may already let this node in, and an arriving packet would prove nothing.
  if (HoleExists(target)) {
    mvDebugTrace("SocketUDP4::ActExtFullConeForward, The notify peer can not has a hole.");
    return;
  }
  uint8_t r[sizeof(MV_UDP4_PKT_FULLCONE)];
  std::memcpy(r, p, sizeof(r));
  r[1] = MV_UDP4_ACT_ExtFullConeNotify;
  mvUdp4PutAddr(r + offsetof(MV_UDP4_PKT_FULLCONE, forwarder), m_pub);
  SendCtl(r, sizeof(r), target);
}

void CMVSocketUDP4::ActExtFullConeNotify(const uint8_t* p, uint32_t, const MV_UDP4_ADDR&, Outbox&) {
  if (m_server != 0) return;
  mvDebugTrace("SocketUDP4::ActExtFullConeNotify");
  const MV_UDP4_ADDR target = mvUdp4GetAddr(p + offsetof(MV_UDP4_PKT_FULLCONE, target));
  // The remaining checks make sure the packet came in unasked: it must name this node's current
  // public address, and the forwarder must be neither one of its proxies nor a peer with a hole,
  // since the NAT may already be open to those.
  if (!mvUdp4Same(target, m_pub)) return;
  const MV_UDP4_ADDR fwd = mvUdp4GetAddr(p + offsetof(MV_UDP4_PKT_FULLCONE, forwarder));
  for (const MV_UDP4_PXY& s : m_pxy) {
    if (s.ip != 0 && s.ip == fwd.ip && s.port == fwd.port) {
      mvDebugTrace("SocketUDP4::ActExtFullConeNotify, The forward peer can not be a extend proxy.");
      return;
    }
  }
  if (HoleExists(fwd)) {
    mvDebugTrace("SocketUDP4::ActExtFullConeNotify, The forward peer can not has a hole.");
    return;
  }
  if ((m_natType & MV_UDP4_NAT_FULLCONE) == 0) {
    m_natType |= MV_UDP4_NAT_FULLCONE;
    m_natInfo = 1;
    mvDebugTrace("SocketUDP4::ActExtFullConeNotify, The router is a FULL CONE NAT!");
    mvLogOut(3, "SocketUDP4::ActExtFullConeNotify, The router is a FULL CONE NAT!");
  }
  // Stands outside the test above so that a repeated notify sends the finding again while the
  // server has not confirmed it.
  if (m_natInfo != 0) SendLoopRequest();
}
