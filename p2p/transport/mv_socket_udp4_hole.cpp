// Client role: hole records, the connect addresses this node offers, the
// senders of the packets between peers, and the hole maintenance. Everything
// here runs under the driver's lock.
#include "p2p/transport/mv_socket_udp4_hole.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_socket_packets.h"
#include "p2p/transport/mv_socket_udp4.h"
#include "p2p/transport/mv_trace.h"

namespace {

constexpr uint32_t kHoleSilentSec = 60;    // freed after this long without a packet from the peer
constexpr uint32_t kHoleUnheardSec = 10;   // or once sending went on this long past the last packet heard
constexpr uint32_t kHoleTtlCopies = 3;     // ExtHoleRequests with time-to-live 4 on allocation
constexpr uint32_t kHoleMin = 64;          // the hole table holds twice the socket count, at least this
constexpr uint32_t kPortCountMax = 32;     // copies of one connect address, whatever the peer asks
// The largest single round is HoleSendExtCnnt with 32 ports of the first address, one copy to the
// key and 2 further addresses, 35 in all, so the limit of 70 lets two full rounds through in one
// second.
constexpr uint32_t kCopiesPerSecond = 2 * (kPortCountMax + 3);  // connect copies per hole per second

}  // namespace

bool mvIsPrivateIPv4(uint32_t ip) {
  const uint32_t h = ntohl(ip);
  return (h >> 24) == 10 || (h & 0xFFF00000u) == 0xAC100000u || (h & 0xFFFF0000u) == 0xC0A80000u;
}

// May be called again: an existing table is kept with its holes. At least one bucket is requested,
// so a zero m_size still gives a usable hash. HoleAlloc refuses to work until this has succeeded.
uint32_t CMVSocketUDP4::HoleInit() {
  if (m_holeHash.buckets != nullptr) return 1;
  return mvHashAlloc(&m_holeHash, std::max<uint32_t>(m_size, 1));
}

// HoleFree unlinks the head, so rereading the head advances the loop. The cast from list node to
// hole relies on link being the first member.
void CMVSocketUDP4::HoleClean() {
  while (m_holes.head != nullptr) HoleFree(reinterpret_cast<MV_UDP4_HOLE*>(m_holes.head));
}

MV_UDP4_HOLE* CMVSocketUDP4::HoleFind(const MV_UDP4_ADDR& key) {
  MV_LIST* b = mvHashBucket(&m_holeHash, mvUdp4HoleBucket(key));
  if (b == nullptr) return nullptr;
  for (MV_LIST_NODE* n = b->head; n != nullptr; n = n->next) {
    MV_UDP4_HOLE* h = mvUdp4HoleOfHash(n);
    if (mvUdp4Same(h->key, key)) return h;
  }
  return nullptr;
}

// The hash is built on the key address, so finding a peer by the address its packets arrive from
// takes a walk over the list. A hole whose address is still zero is skipped and can't match.
MV_UDP4_HOLE* CMVSocketUDP4::HoleFindByHole(const MV_UDP4_ADDR& addr) {
  for (MV_LIST_NODE* n = m_holes.head; n != nullptr; n = n->next) {
    MV_UDP4_HOLE* h = reinterpret_cast<MV_UDP4_HOLE*>(n);
    if (h->hole.ip != 0 && mvUdp4Same(h->hole, addr)) return h;
  }
  return nullptr;
}

bool CMVSocketUDP4::HoleExists(const MV_UDP4_ADDR& key) { return HoleFind(key) != nullptr; }

uint32_t CMVSocketUDP4::HoleMax() const { return std::max<uint32_t>(2 * m_size, kHoleMin); }

MV_UDP4_HOLE* CMVSocketUDP4::HoleAlloc(const MV_UDP4_ADDR& key) {
  if (m_server != 0 || m_holeHash.buckets == nullptr) return nullptr;
  if (m_holeCount >= HoleMax()) {
    // A full table gives up its oldest hole that never heard from its peer.
    MV_LIST_NODE* n = m_holes.head;
    while (n != nullptr && reinterpret_cast<MV_UDP4_HOLE*>(n)->hole.ip != 0) n = n->next;
    if (n == nullptr) return nullptr;
    HoleFree(reinterpret_cast<MV_UDP4_HOLE*>(n));
  }
  auto* h = new (std::nothrow) MV_UDP4_HOLE{};
  if (h == nullptr) return nullptr;
  ++m_holeCount;
  h->sendSecond = h->recvSecond = m_seconds;
  h->key = MV_UDP4_ADDR{key.ip, key.port, 0};
  mvHashInsert(&m_holeHash, &h->hashLink, mvUdp4HoleBucket(h->key));
  mvListAppend(&m_holes, &h->link);
  mvDebugTrace("SocketUDP4::HoleAlloc, Addr=%u.%u.%u.%u:%u", MV_IP4_ARGS(h->key.ip), h->key.port);
  if (h->key.ip != m_pub.ip) {
    uint8_t p[MV_UDP4_EXTHOLE_SIZE] = {};
    mvUdp4PutHead(p, MV_UDP4_ACT_ExtHoleRequest, 0);
    mvUdp4PutAddr(p + 4, m_pub);
    mvUdp4PutAddr(p + 12, h->key);
    for (uint32_t i = 0; i < kHoleTtlCopies; ++i) SockSend(p, sizeof(p), h->key, 4);
  }
  return h;
}

MV_UDP4_HOLE* CMVSocketUDP4::HoleFindOrAlloc(const MV_UDP4_ADDR& key) {
  MV_UDP4_HOLE* h = HoleFind(key);
  return h != nullptr ? h : HoleAlloc(key);
}

void CMVSocketUDP4::HoleFree(MV_UDP4_HOLE* h) {
  mvDebugTrace("SocketUDP4::HoleFree, Addr=%u.%u.%u.%u:%u", MV_IP4_ARGS(h->key.ip), h->key.port);
  mvHashRemove(&m_holeHash, &h->hashLink, mvUdp4HoleBucket(h->key));
  mvListRemove(&m_holes, &h->link);
  --m_holeCount;
  delete h;
}

// Decides whether packets from src may move the hole to that address. Only IPs are compared, so a
// changed port on a known IP passes. A hole with no address yet accepts its first source.
bool CMVSocketUDP4::HoleMayPoint(const MV_UDP4_HOLE* h, const MV_UDP4_ADDR& src) const {
  if (h->hole.ip == 0 || src.ip == h->key.ip || src.ip == h->hole.ip) return true;
  if (h->priv.ip != 0 && src.ip == h->priv.ip) return true;
  for (uint32_t ip : h->learnt) {
    if (ip != 0 && ip == src.ip) return true;
  }
  mvDebugTrace("SocketUDP4::HoleMayPoint, refused. Addr=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u",
               MV_IP4_ARGS(src.ip), src.port, MV_IP4_ARGS(h->hole.ip), h->hole.port);
  return false;
}

bool CMVSocketUDP4::HoleStandsFor(const MV_UDP4_HOLE* h, const MV_UDP4_ADDR& src) const {
  if (h->hole.ip != 0 && mvUdp4Same(h->hole, src)) return true;
  if (src.ip == h->key.ip || (h->priv.ip != 0 && src.ip == h->priv.ip)) return true;
  for (uint32_t ip : h->learnt) {
    if (ip != 0 && ip == src.ip) return true;
  }
  return false;
}

// The request is granted whole or refused whole, and a refusal uses up nothing. With 35 copies
// already counted in this second, 35 more reach exactly 70 and pass, while 36 are refused. The
// count restarts when m_seconds changes.
bool CMVSocketUDP4::HoleBudget(MV_UDP4_HOLE* h, uint32_t n) {
  if (h->copySecond != m_seconds) {
    h->copySecond = m_seconds;
    h->copies = 0;
  }
  if (h->copies + n > kCopiesPerSecond) return false;
  h->copies += n;
  return true;
}

// Writes the addresses at which a peer should try this node and returns their number; unused slots
// are zeroed because HoleSendExtPxy copies all three into its packet. In the type 3 entries port2
// is the number of consecutive ports to try.
uint32_t CMVSocketUDP4::FillCnntAddrs(const MV_UDP4_ADDR& peer, MV_UDP4_ADDR out[3]) {
  uint32_t n = 0;
  if ((m_natType & 0xFF) == 3) {
    if (m_symmetRute == 3) {
      // The public port is taken to shift by as much as the destination port does. With server
      // port 8000, peer port 9000 and public port 50000, d is -1000 + 65536 = 64536, and 50000 -
      // 64536 + 65536 gives 51000. HelperCheckNatInfo tests the same arithmetic before it chooses
      // rute 3.
      int32_t d = static_cast<int32_t>(m_svr.port) - peer.port;
      if (m_svr.port <= peer.port) d += 65536;
      int32_t port = static_cast<int32_t>(m_pub.port) - d;
      if (m_pub.port <= d) port += 65536;
      if (port < 1024) port += 1024;
      out[n++] = MV_UDP4_ADDR{m_sameIp, static_cast<uint16_t>(port), 1};
    } else {
      out[n++] = MV_UDP4_ADDR{m_sameIp, static_cast<uint16_t>(m_portStart), static_cast<uint16_t>(m_portRange)};
    }
  } else {
    out[n++] = m_pub;
  }
  if ((m_natType & MV_UDP4_NAT_MULTIIP) != 0) {
    // With several public IPs, the addresses the proxies saw are offered too, unless they share
    // the IP of the first entry.
    for (const MV_UDP4_PXY& s : m_pxy) {
      if (n < 3 && s.seen.ip != 0 && s.seen.ip != out[0].ip) out[n++] = s.seen;
    }
  }
  for (uint32_t i = n; i < 3; ++i) out[i] = MV_UDP4_ADDR{};
  return n;
}

void CMVSocketUDP4::HoleSendProxy(MV_UDP4_HOLE* h, const MV_UDP4_ADDR& via) {
  mvDebugTrace("SocketUDP4::HoleSendProxy, Addr=%u.%u.%u.%u:%u", MV_IP4_ARGS(h->key.ip), h->key.port);
  uint8_t p[MV_UDP4_PROXY_SIZE] = {};
  mvUdp4PutHead(p, MV_UDP4_ACT_ProxyRequestUp, 0);
  // The slot at offset 20 stays zero here. HoleSendCnnt uses the same layout and puts the
  // destination of each copy there.
  mvUdp4PutAddr(p + 4, m_pub);
  mvUdp4PutAddr(p + 12, m_own);
  mvUdp4PutAddr(p + 28, h->key);
  SendCtl(p, sizeof(p), via);
}

void CMVSocketUDP4::HoleSendCnnt(MV_UDP4_HOLE* h, bool toKey) {
  mvDebugTrace("SocketUDP4::HoleSendCnnt, Addr=%u.%u.%u.%u:%u", MV_IP4_ARGS(h->key.ip), h->key.port);
  // Set before the budget check, so a refused attempt also counts as sending and HoleAgeOut can
  // still drop a peer that never answers.
  h->sendSecond = m_seconds;
  MV_UDP4_ADDR to[3];
  uint32_t n = 0;
  if (h->hole.ip != 0) to[n++] = h->hole;
  if (h->priv.ip != 0) to[n++] = h->priv;
  if (toKey) to[n++] = h->key;
  if (!HoleBudget(h, n)) return;
  uint8_t p[MV_UDP4_CNNT_SIZE] = {};
  mvUdp4PutHead(p, MV_UDP4_ACT_CnntRequest, 1);
  mvUdp4PutAddr(p + 4, m_pub);
  mvUdp4PutAddr(p + 12, m_own);
  mvUdp4PutAddr(p + 28, h->key);
  for (uint32_t i = 0; i < n; ++i) {
    // The one buffer serves all copies; only the destination slot is rewritten before each send.
    mvUdp4PutAddr(p + 20, to[i]);
    SendCtl(p, sizeof(p), to[i]);
  }
}

// A null list marks a fresh request: RESENT is cleared and the peer's key stands in for its
// addresses. Otherwise the given list is echoed, at most three entries. sendSecond is left alone,
// so asking through a relay does not start the unheard limit. A zero via is ignored, which
// HoleRepeatProxy relies on.
void CMVSocketUDP4::HoleSendExtPxy(MV_UDP4_HOLE* h, const MV_UDP4_ADDR& via, const MV_UDP4_ADDR* list,
                                   uint32_t count) {
  if (via.ip == 0) return;
  if (list == nullptr) h->flags &= ~MV_UDP4_HOLE_RESENT;
  uint8_t p[MV_UDP4_EXTPXY_SIZE] = {};
  mvUdp4PutHead(p, MV_UDP4_ACT_ExtPxyRequestUp, 0);
  mvUdp4PutAddr(p + 12, m_pub);
  mvUdp4PutAddr(p + 20, h->key);
  MV_UDP4_ADDR own[3];
  // The own addresses are computed against the peer's first listed address, because with rute 3
  // the predicted port depends on the port being sent to.
  FillCnntAddrs(list != nullptr && count > 0 ? list[0] : h->key, own);
  for (uint32_t i = 0; i < 3; ++i) mvUdp4PutAddr(p + 28 + 8 * i, own[i]);
  if (list != nullptr) {
    for (uint32_t i = 0; i < std::min<uint32_t>(count, 3); ++i) mvUdp4PutAddr(p + 52 + 8 * i, list[i]);
  } else {
    mvUdp4PutAddr(p + 52, h->key);
  }
  mvPutBE16(p + 76, static_cast<uint16_t>(m_natType));
  p[78] = static_cast<uint8_t>(m_symmetRute);
  SendCtl(p, sizeof(p), via);
}

void CMVSocketUDP4::HoleSendExtCnnt(MV_UDP4_HOLE* h, const MV_UDP4_ADDR* list, uint32_t count) {
  h->sendSecond = m_seconds;
  uint8_t p[MV_UDP4_EXTCNNT_SIZE] = {};
  mvUdp4PutHead(p, MV_UDP4_ACT_ExtCnntRequest, 0);
  mvUdp4PutAddr(p + 12, m_pub);
  mvUdp4PutAddr(p + 20, h->key);
  mvUdp4PutAddr(p + 28, m_own);
  auto copy = [&](const MV_UDP4_ADDR& to) {
    mvUdp4PutAddr(p + 4, MV_UDP4_ADDR{to.ip, to.port, 0});
    SendCtl(p, sizeof(p), to);
  };
  // Once the hole has an address other than the key, a single copy goes there and the list is not
  // tried.
  if (h->hole.ip != 0 && !mvUdp4Same(h->hole, h->key)) {
    if (!HoleBudget(h, 1)) return;
    mvDebugTrace("SocketUDP4::HoleSendExtCnnt, hole addr. AddrHole=%u.%u.%u.%u:%u", MV_IP4_ARGS(h->hole.ip),
                 h->hole.port);
    mvLogOut(3, "SocketUDP4::HoleSendExtCnnt, hole addr. AddrHole=%u.%u.%u.%u:%u", MV_IP4_ARGS(h->hole.ip),
             h->hole.port);
    copy(h->hole);
    return;
  }
  const MV_UDP4_ADDR keyOnly[1] = {h->key};
  if (list == nullptr || count == 0) {
    list = keyOnly;
    count = 1;
  }
  count = std::min<uint32_t>(count, 3);
  const MV_UDP4_ADDR& first = list[0];
  const bool firstOk = mvIsPublicIPv4(first.ip) && mvIsSendableIPv4(first.ip);
  // A port2 of 0 counts as one port, and a peer asking for 100 gets 32. An unusable first address
  // sets the range to 0, but the key and the further entries are still tried.
  const uint32_t range = firstOk ? std::min<uint32_t>(std::max<uint32_t>(first.port2, 1), kPortCountMax) : 0;
  const bool toKey = !mvUdp4Same(h->key, first);
  // The whole round is charged before the first copy leaves, including later entries that the loop
  // below may skip.
  if (!HoleBudget(h, range + (toKey ? 1 : 0) + (count - 1))) return;
  if (toKey) {
    mvDebugTrace("SocketUDP4::HoleSendExtCnnt, main addr. AddrPub=%u.%u.%u.%u:%u", MV_IP4_ARGS(h->key.ip),
                 h->key.port);
    mvLogOut(3, "SocketUDP4::HoleSendExtCnnt, main addr. AddrPub=%u.%u.%u.%u:%u", MV_IP4_ARGS(h->key.ip),
             h->key.port);
    copy(h->key);
  }
  if (range > 0) {
    mvDebugTrace("SocketUDP4::HoleSendExtCnnt, first. AddrCnnt=%u.%u.%u.%u:%u, PortRange=%u", MV_IP4_ARGS(first.ip),
                 first.port, range);
    mvLogOut(3, "SocketUDP4::HoleSendExtCnnt, first. AddrCnnt=%u.%u.%u.%u:%u, PortRange=%u", MV_IP4_ARGS(first.ip),
             first.port, range);
    for (uint32_t i = 0; i < range; ++i) copy(MV_UDP4_ADDR{first.ip, static_cast<uint16_t>(first.port + i), 0});
  }
  for (uint32_t i = 1; i < count; ++i) {
    const MV_UDP4_ADDR& e = list[i];
    if (e.ip == 0 || !mvIsPublicIPv4(e.ip) || !mvIsSendableIPv4(e.ip)) continue;
    mvDebugTrace("SocketUDP4::HoleSendExtCnnt, Extend. AddrCnnt=%u.%u.%u.%u:%u", MV_IP4_ARGS(e.ip), e.port);
    mvLogOut(3, "SocketUDP4::HoleSendExtCnnt, Extend. AddrCnnt=%u.%u.%u.%u:%u", MV_IP4_ARGS(e.ip), e.port);
    copy(e);
  }
}

void CMVSocketUDP4::HoleSendExtHole(MV_UDP4_HOLE* h) {
  if (h->hole.ip == 0) return;
  // This starts the unheard limit: without a packet from the peer afterwards, HoleAgeOut drops the
  // hole.
  h->sendSecond = m_seconds;
  uint8_t p[MV_UDP4_EXTHOLE_SIZE] = {};
  mvUdp4PutHead(p, MV_UDP4_ACT_ExtHoleRequest, 0);
  mvUdp4PutAddr(p + 4, m_pub);
  mvUdp4PutAddr(p + 12, h->key);
  SendCtl(p, sizeof(p), h->hole);
}

// ---- maintenance ----

void CMVSocketUDP4::HoleAgeOut() {
  MV_LIST_NODE* n = m_holes.head;
  while (n != nullptr) {
    MV_UDP4_HOLE* h = reinterpret_cast<MV_UDP4_HOLE*>(n);
    // The next node is read first because HoleFree deletes the current one.
    n = n->next;
    const bool silent = m_seconds - h->recvSecond >= kHoleSilentSec;
    // The difference is signed because the peer is often heard after the last send: sent at 100
    // and heard at 105 gives -5, which as an unsigned number would free a live hole.
    const bool unheard = static_cast<int32_t>(h->sendSecond - h->recvSecond) >= static_cast<int32_t>(kHoleUnheardSec);
    if (silent || unheard) HoleFree(h);
  }
}

void CMVSocketUDP4::HoleSweep() { HoleAgeOut(); }

void CMVSocketUDP4::HoleKeepAlive() {
  // Ageing comes first so that nothing is sent to a hole about to go. With m_natKeep 10 and the
  // peer last heard at 100, the request leaves at 111; the gap of 11 then frees the hole on the
  // next pass unless the peer has been heard.
  HoleAgeOut();
  for (MV_LIST_NODE* n = m_holes.head; n != nullptr; n = n->next) {
    MV_UDP4_HOLE* h = reinterpret_cast<MV_UDP4_HOLE*>(n);
    if (h->key.ip != m_pub.ip && m_seconds - h->recvSecond > m_natKeep) HoleSendExtHole(h);
  }
}

// Runs after the own NAT data changed, so that peers without an open hole learn the new connect
// addresses. Holes that already have an address don't need them.
void CMVSocketUDP4::HoleRepeatProxy() {
  for (MV_LIST_NODE* n = m_holes.head; n != nullptr; n = n->next) {
    MV_UDP4_HOLE* h = reinterpret_cast<MV_UDP4_HOLE*>(n);
    if (h->hole.ip == 0 && h->key.ip != m_pub.ip) HoleSendExtPxy(h, h->via, nullptr, 0);
  }
}

// ---- views ----

uint32_t CMVSocketUDP4::Hole(const MV_ADDR& key, HoleView* out) {
  // The views take the lock themselves, unlike the rest of this file. The mutex is not recursive,
  // so code already under the driver's lock must use HoleFind instead. A null out only tests for
  // existence.
  std::lock_guard<std::mutex> lock(m_cs);
  const MV_UDP4_HOLE* h = HoleFind(mvUdp4FromAddr(key));
  if (h == nullptr) return 0;
  if (out != nullptr) {
    *out = HoleView{h->flags, h->peerNat, h->sendSecond, h->recvSecond, h->key, h->via, h->priv, h->seen, h->hole};
  }
  return 1;
}

uint32_t CMVSocketUDP4::HoleCount() {
  std::lock_guard<std::mutex> lock(m_cs);
  uint32_t n = 0;
  for (MV_LIST_NODE* x = m_holes.head; x != nullptr; x = x->next) ++n;
  return n;
}
