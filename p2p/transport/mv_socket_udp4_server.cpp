// Server role: what the server learns about its clients (per public IPv4
// address its NAT per subnet and its public ports), the external proxies it
// assigns to them, the full-cone test, and the relays of the proxy packets.
// Everything here runs under the driver's lock.
#include "p2p/transport/mv_socket_udp4_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <cstring>

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_socket_packets.h"
#include "p2p/transport/mv_socket_udp4.h"
#include "p2p/transport/mv_socket_udp4_hole.h"
#include "p2p/transport/mv_trace.h"

namespace {

constexpr uint32_t kStaleSec = 120;       // client, NAT and port records live this long unseen
constexpr uint32_t kInfoSec = 3600;       // NAT information older than this is not stated
constexpr uint32_t kNotifySec = 10;       // CltNatNotify at most this often per NAT record
constexpr uint32_t kNotifyMax = 16;       // LoopReplies per notice
constexpr uint32_t kPortsMax = 64;        // port records per client address
constexpr uint32_t kSweepMax = 128;       // client records visited per second
constexpr uint32_t kFullConeForwards = 3;
constexpr uint32_t kSubnetMask = 0xFFFFFF00u;  // host order

// ip is in network order, so the mask is swapped to match; the result can be compared with other
// subnets but not read as a host-order number.
uint32_t Subnet(uint32_t ip) { return ip & htonl(kSubnetMask); }
// Packs address and port into 48 bits, so two different pairs cannot share a key. Without the cast
// the shift would lose the upper half of the address.
uint64_t PxyKey(const MV_UDP4_ADDR& a) { return static_cast<uint64_t>(a.ip) << 16 | a.port; }
// Such a client can be reached by others without a hole of its own, which is what makes it usable
// as a proxy.
bool IsExtProxy(const MV_UDP4_CLTNAT& n) {
  return (n.natType & 0xFF) == 1 || ((n.natType & 0xFF) == 2 && (n.natType & MV_UDP4_NAT_FULLCONE) != 0);
}

struct NatInfo {
  uint32_t natType = 0, natKeep = 0, symmetRute = 0, sameIp = 0, portStart = 0, portRange = 0;
};

}  // namespace

void CMVSocketUDP4::ServerFree::operator()(MV_UDP4_SERVER* s) const { delete s; }

uint32_t CMVSocketUDP4::ServerInit() {
  if (m_srv) return 1;
  m_srv.reset(new (std::nothrow) MV_UDP4_SERVER());
  if (!m_srv) return 0;
  MV_UDP4_SERVER& s = *m_srv;
  s.cursor = s.clientList.end();
  const uint32_t n = std::max<uint32_t>(m_size / 64, 32);
  s.pxy.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    s.pxy[i].seenSecond = m_seconds;
    s.pxy[i].used = false;
    s.pxyFree.push_back(i);
  }
  s.rng.seed(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  s.budget.assign(MV_UDP4_BUDGET_SLOTS, MV_UDP4_BUDGET{});
  return 1;
}

void CMVSocketUDP4::ServerClean() { m_srv.reset(); }

namespace {

// Table operations on one server's tables.
class Tables {
 public:
  // Holds a reference and a fixed time, so an instance is made for one call under the lock and not
  // kept.
  Tables(MV_UDP4_SERVER& s, uint32_t now) : s_(s), now_(now) {}

  MV_UDP4_CLTIP* Client(uint32_t ip) {
    auto it = s_.clients.find(ip);
    return it == s_.clients.end() ? nullptr : &it->second;
  }
  int32_t PxyIndex(const MV_UDP4_ADDR& a) {
    auto it = s_.pxyHash.find(PxyKey(a));
    return it == s_.pxyHash.end() ? -1 : static_cast<int32_t>(it->second);
  }
  bool LinkValid(uint32_t idx) const { return idx < s_.pxy.size() && s_.pxy[idx].used; }

  // Clients that were given this proxy get the mark MV_UDP4_PXY_DELETED, which makes their next
  // LoopRequest select again. The hash entry has to go before addr is cleared, since its key is
  // computed from addr. A record already unused is left alone, so an index cannot enter the free
  // list twice.
  void PxyDelete(uint32_t idx) {
    MV_UDP4_EXTPXY& e = s_.pxy[idx];
    if (!e.used) return;
    if (s_.pxyCount > 0) --s_.pxyCount;
    mvLogOut(3, "SocketUDP4::ExtPxyDelete, Addr=%u.%u.%u.%u:%u, Count=%u", MV_IP4_ARGS(e.addr.ip), e.addr.port,
             s_.pxyCount);
    for (const auto& [ip, slot] : e.users) {
      if (MV_UDP4_CLTIP* c = Client(ip)) c->proxy[slot] = MV_UDP4_PXY_DELETED;
    }
    e.users.clear();
    s_.pxyHash.erase(PxyKey(e.addr));
    s_.pxyUsed.erase(e.usedAt);
    e.used = false;
    e.addr = MV_UDP4_ADDR{};
    s_.pxyFree.push_back(idx);
  }
  // The address must not be in the table yet; callers check with PxyIndex. In a full table the
  // front of pxyUsed makes room, which is the proxy that has gone longest without an update
  // because PxyUpdate moves records to the back.
  void PxyAdd(const MV_UDP4_ADDR& a) {
    if (s_.pxyFree.empty() && !s_.pxyUsed.empty()) PxyDelete(s_.pxyUsed.front());
    if (s_.pxyFree.empty()) return;
    const uint32_t idx = s_.pxyFree.front();
    s_.pxyFree.pop_front();
    MV_UDP4_EXTPXY& e = s_.pxy[idx];
    e.addr = MV_UDP4_ADDR{a.ip, a.port, 0};
    e.seenSecond = now_;
    e.used = true;
    e.usedAt = s_.pxyUsed.insert(s_.pxyUsed.end(), idx);
    s_.pxyHash[PxyKey(e.addr)] = idx;
    ++s_.pxyCount;
    mvLogOut(3, "SocketUDP4::ExtPxyAdd, Addr=%u.%u.%u.%u:%u, Count=%u", MV_IP4_ARGS(a.ip), a.port, s_.pxyCount);
  }
  void PxyUpdate(uint32_t idx) {
    MV_UDP4_EXTPXY& e = s_.pxy[idx];
    mvDebugTrace("SocketUDP4::ExtPxyUpdate, Addr=%u.%u.%u.%u:%u", MV_IP4_ARGS(e.addr.ip), e.addr.port);
    e.seenSecond = now_;
    // Splicing moves the list node itself, so usedAt stays valid for a later erase.
    s_.pxyUsed.splice(s_.pxyUsed.end(), s_.pxyUsed, e.usedAt);
  }

  void Unlink(MV_UDP4_CLTIP& c) {
    for (uint32_t i = 0; i < 3; ++i) {
      if (LinkValid(c.proxy[i])) {
        // The pair must leave the proxy's user list too; otherwise a later PxyDelete would mark a
        // slot that may hold another proxy by then.
        auto& users = s_.pxy[c.proxy[i]].users;
        users.erase(std::remove(users.begin(), users.end(), std::make_pair(c.ip, i)), users.end());
      }
      c.proxy[i] = MV_UDP4_PXY_NONE;
    }
  }
  void Select(MV_UDP4_CLTIP& c) {
    mvLogOut(3, "SocketUDP4::CltIPSelectExtPxy, IP=%u.%u.%u.%u", MV_IP4_ARGS(c.ip));
    Unlink(c);
    std::vector<uint32_t> sorted(s_.pxyUsed.begin(), s_.pxyUsed.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](uint32_t a, uint32_t b) { return ntohl(s_.pxy[a].addr.ip) < ntohl(s_.pxy[b].addr.ip); });
    // Spreads the choice over the proxies in address order. With 10 of them the step is 3, and a
    // random start of 1 takes positions 1, 4 and 7. With 2 the step is 1 and the start 0, so two
    // slots are filled and the third stays MV_UDP4_PXY_NONE.
    const uint32_t step = std::max<uint32_t>(s_.pxyCount / 3, 1);
    uint32_t want = static_cast<uint32_t>(s_.rng() % step);
    uint32_t pos = 0, taken = 0;
    for (uint32_t idx : sorted) {
      if (taken == 3) break;
      if (pos == want) {
        MV_UDP4_EXTPXY& e = s_.pxy[idx];
        // A proxy on the client's own public address is no use as an outside point. Since pos is
        // not advanced, the following entry takes its turn.
        if (e.addr.ip == c.ip) continue;  // the next entry stands at the same position
        c.proxy[taken] = idx;
        e.users.emplace_back(c.ip, taken);
        mvLogOut(3, "SocketUDP4::CltIPSelectExtPxy, IP=%u.%u.%u.%u, Pxy%u=%u.%u.%u.%u:%u", MV_IP4_ARGS(c.ip), taken,
                 MV_IP4_ARGS(e.addr.ip), e.addr.port);
        ++taken;
        want += step;
      }
      ++pos;
    }
  }
  MV_UDP4_CLTIP* ClientAdd(uint32_t ip) {
    auto [it, fresh] = s_.clients.try_emplace(ip);
    // A known address comes back as it is, with neither its time nor its proxies renewed.
    if (!fresh) return &it->second;
    MV_UDP4_CLTIP& c = it->second;
    c.ip = ip;
    c.seenSecond = now_;
    c.lastPort = 0;
    // Needed before Select, whose Unlink reads these slots: a zero would name proxy record 0.
    for (uint32_t& l : c.proxy) l = MV_UDP4_PXY_NONE;
    c.order = s_.clientList.insert(s_.clientList.end(), ip);
    Select(c);
    mvLogOut(3, "SocketUDP4::CltIPAdd, IP=%u.%u.%u.%u", MV_IP4_ARGS(ip));
    return &c;
  }
  void PortDelete(MV_UDP4_CLTIP& c, std::list<MV_UDP4_CLTPORT>::iterator p) {
    mvLogOut(3, "SocketUDP4::CltPortDelete, IP=%u.%u.%u.%u, Port=%u, AddrLcl=%u.%u.%u.%u:%u", MV_IP4_ARGS(c.ip),
             p->port, MV_IP4_ARGS(p->local.ip), p->local.port);
    // If this address and port served as an external proxy, that record goes along, so other
    // clients are not sent to a port that is gone. The iterator p is invalid after the call.
    const int32_t idx = PxyIndex(MV_UDP4_ADDR{c.ip, static_cast<uint16_t>(p->port), 0});
    if (idx >= 0) PxyDelete(static_cast<uint32_t>(idx));
    c.ports.erase(p);
  }
  // Ports go one by one through PortDelete so that their proxy records go with them; NAT records
  // have nothing attached.
  void FreeRecords(MV_UDP4_CLTIP& c) {
    while (!c.ports.empty()) PortDelete(c, c.ports.begin());
    c.nats.clear();
  }
  void ClientDelete(uint32_t ip) {
    MV_UDP4_CLTIP* c = Client(ip);
    if (c == nullptr) return;
    mvLogOut(3, "SocketUDP4::CltIPDelete, IP=%u.%u.%u.%u", MV_IP4_ARGS(ip));
    // The sweep position must leave this node before it is erased below, or it would point to a
    // removed element.
    if (s_.cursor == c->order) ++s_.cursor;
    // The order matters: first the client stops being a user of other proxies, then proxies at its
    // own address go and their users are marked, then its ports and NAT records. The map entry is
    // erased last because c refers to it.
    Unlink(*c);
    for (uint32_t i = 0; i < s_.pxy.size(); ++i) {
      if (s_.pxy[i].used && s_.pxy[i].addr.ip == ip) PxyDelete(i);
    }
    FreeRecords(*c);
    s_.clientList.erase(c->order);
    s_.clients.erase(ip);
  }
  // The NAT record of subnet; records unseen for kStaleSec go first when `prune`.
  MV_UDP4_CLTNAT* Nat(MV_UDP4_CLTIP& c, uint32_t subnet, bool prune) {
    MV_UDP4_CLTNAT* found = nullptr;
    for (auto it = c.nats.begin(); it != c.nats.end();) {
      // Pruning can take the very record asked for: one unseen for 120 seconds is removed and null
      // returned, and the caller then adds a fresh one.
      if (prune && now_ - it->seenSecond >= kStaleSec) {
        mvLogOut(3, "SocketUDP4::CltNatDelete, IP=%u.%u.%u.%u, Subnet=%u.%u.%u.%u", MV_IP4_ARGS(c.ip),
                 MV_IP4_ARGS(it->subnet));
        it = c.nats.erase(it);
        continue;
      }
      if (it->subnet == subnet && found == nullptr) found = &*it;
      ++it;
    }
    return found;
  }
  MV_UDP4_CLTPORT* Port(MV_UDP4_CLTIP& c, uint32_t port, bool prune) {
    MV_UDP4_CLTPORT* found = nullptr;
    for (auto it = c.ports.begin(); it != c.ports.end();) {
      // Taken in advance, because PortDelete erases the element that it points to.
      auto next = std::next(it);
      if (prune && now_ - it->seenSecond >= kStaleSec) {
        PortDelete(c, it);
      } else if (it->port == port && found == nullptr) {
        found = &*it;
      }
      it = next;
    }
    return found;
  }

 private:
  MV_UDP4_SERVER& s_;
  uint32_t now_;
};

}  // namespace

bool CMVSocketUDP4::ServerMayRelay(const MV_UDP4_ADDR& to) {
  if (!m_srv) return false;
  auto it = m_srv->clients.find(to.ip);
  // The port is not compared: any recent client at this IPv4 makes the target acceptable. This
  // keeps the server from passing packets on to addresses that have not reported to it.
  if (it != m_srv->clients.end() && m_seconds - it->second.seenSecond <= kStaleSec) return true;
  mvDebugTrace("SocketUDP4::ServerMayRelay, unknown target. Addr=%u.%u.%u.%u:%u", MV_IP4_ARGS(to.ip), to.port);
  return false;
}

uint32_t CMVSocketUDP4::ClientSeen(const MV_ADDR* addr, uint32_t withinSec) {
  if (addr == nullptr) return 0;
  // Called from outside the driver's lock, so it takes the lock itself; a caller that already
  // holds it would block.
  std::lock_guard<std::mutex> lock(m_cs);
  if (!m_srv) return 0;
  auto it = m_srv->clients.find(mvUdp4FromAddr(*addr).ip);
  return it != m_srv->clients.end() && m_seconds - it->second.seenSecond <= withinSec ? 1 : 0;
}

namespace {

MV_UDP4_BUDGET& BudgetOf(MV_UDP4_SERVER& s, const MV_UDP4_ADDR& a) {
  return s.budget[((a.ip * 2654435761u) ^ a.port) % s.budget.size()];
}

}  // namespace

void CMVSocketUDP4::ServerCredit(const MV_UDP4_ADDR& from, uint32_t n) {
  if (!m_srv || m_srv->budget.empty()) return;
  MV_UDP4_BUDGET& b = BudgetOf(*m_srv, from);
  if (b.ip != from.ip || b.port != from.port || b.second != m_seconds) b = MV_UDP4_BUDGET{from.ip, from.port, m_seconds, 0, 0};
  b.recv += n;
}

bool CMVSocketUDP4::ServerMayAnswer(const MV_UDP4_ADDR& to, uint32_t n) {
  if (!m_srv || m_srv->budget.empty()) return false;
  Tables t(*m_srv, m_seconds);
  if (MV_UDP4_CLTIP* c = t.Client(to.ip)) {
    const MV_UDP4_CLTPORT* port = t.Port(*c, to.port, false);
    if (port != nullptr && port->confirmed) return true;
  }
  MV_UDP4_BUDGET& b = BudgetOf(*m_srv, to);
  if (b.ip != to.ip || b.port != to.port || b.second != m_seconds || b.sent + n > b.recv) {
    mvDebugTrace("SocketUDP4::ServerMayAnswer, over budget. Addr=%u.%u.%u.%u:%u", MV_IP4_ARGS(to.ip), to.port);
    return false;
  }
  b.sent += n;
  return true;
}

void CMVSocketUDP4::SendLoopReply(const MV_UDP4_ADDR& to, uint8_t flags, const void* cltIn, const void* natIn) {
  if (!ServerMayAnswer(to, sizeof(MV_UDP4_PKT_LOOP))) return;
  Tables t(*m_srv, m_seconds);
  auto* c = static_cast<const MV_UDP4_CLTIP*>(cltIn);
  auto* nat = static_cast<const MV_UDP4_CLTNAT*>(natIn);
  if (c == nullptr) c = t.Client(to.ip);
  uint8_t p[sizeof(MV_UDP4_PKT_LOOP)] = {};
  mvUdp4PutHead(p, MV_UDP4_ACT_LoopReply, flags);
  mvUdp4PutAddr(p + offsetof(MV_UDP4_PKT_LOOP, seen), MV_UDP4_ADDR{to.ip, to.port, 0});
  if (c != nullptr) {
    for (uint32_t i = 0; i < 3; ++i) {
      if (t.LinkValid(c->proxy[i])) {
        mvUdp4PutAddr(p + offsetof(MV_UDP4_PKT_LOOP, proxy) + 8 * i, m_srv->pxy[c->proxy[i]].addr);
      }
    }
    if (nat == nullptr) {
      auto& cc = const_cast<MV_UDP4_CLTIP&>(*c);
      if (const MV_UDP4_CLTPORT* port = t.Port(cc, to.port, false)) nat = t.Nat(cc, Subnet(port->local.ip), false);
    }
  }
  if (nat != nullptr && m_seconds - nat->infoSecond < kInfoSec) {
    uint8_t* n = p + offsetof(MV_UDP4_PKT_LOOP, nat);
    mvPutBE16(n + offsetof(MV_UDP4_PKT_NAT, natType), static_cast<uint16_t>(nat->natType));
    n[offsetof(MV_UDP4_PKT_NAT, natKeep)] = static_cast<uint8_t>(std::min<uint32_t>(nat->natKeep, 255));
    n[offsetof(MV_UDP4_PKT_NAT, symmetRute)] = static_cast<uint8_t>(nat->symmetRute);
    std::memcpy(n + offsetof(MV_UDP4_PKT_NAT, sameIp), &nat->sameIp, 4);
    if (nat->symmetRute == 2) {
      mvPutBE32(n + offsetof(MV_UDP4_PKT_NAT, portSpan), nat->portRange << 16 | (nat->portStart & 0xFFFF));
    }
  }
  SendCtl(p, sizeof(p), to);
}

void CMVSocketUDP4::ActLoopRequest(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox&) {
  if (m_server == 0 || !m_srv) return;
  if (++m_loopCount > m_loopLimit) return;
  if (len < sizeof(MV_UDP4_PKT_LOOP)) {
    SendLoopReply(from, 0, nullptr, nullptr);
    return;
  }
  Tables t(*m_srv, m_seconds);
  MV_UDP4_CLTIP* c = t.Client(from.ip);
  bool proved = false;  // it names the proxies this server gave it: it heard a reply
  if (c != nullptr) {
    bool named = false, same = true;
    for (uint32_t i = 0; i < 3; ++i) {
      const MV_UDP4_ADDR rep = mvUdp4GetAddr(p + offsetof(MV_UDP4_PKT_LOOP, proxy) + 8 * i);
      const MV_UDP4_ADDR gave = t.LinkValid(c->proxy[i]) ? m_srv->pxy[c->proxy[i]].addr : MV_UDP4_ADDR{};
      if (rep.ip != gave.ip || rep.port != gave.port) same = false;
      if (gave.ip != 0) named = true;
    }
    proved = same && named && m_seconds - c->seenSecond <= kStaleSec;
    bool again = false;
    if (m_seconds - c->seenSecond > kStaleSec) {
      t.FreeRecords(*c);
      again = true;
    }
    bool anyValid = false;
    for (uint32_t i = 0; i < 3; ++i) {
      const MV_UDP4_ADDR rep = mvUdp4GetAddr(p + offsetof(MV_UDP4_PKT_LOOP, proxy) + 8 * i);
      if (rep.ip != 0 && (rep.port2 & 1) != 0) again = true;
      if (c->proxy[i] > MV_UDP4_PXY_NONE) again = true;
      if (c->proxy[i] < m_srv->pxy.size()) anyValid = true;
    }
    if (again || !anyValid) t.Select(*c);
    c->seenSecond = m_seconds;
  } else {
    c = t.ClientAdd(from.ip);
  }
  if (c == nullptr) {
    SendLoopReply(from, 0, nullptr, nullptr);
    mvLogOut(0, "SocketUDP4::ActLoopRequest, Add client ip failed");
    return;
  }
  NatInfo info;
  bool has = false;
  const uint8_t* n = p + offsetof(MV_UDP4_PKT_LOOP, nat);
  if ((p[2] & 1) != 0) {
    has = true;
    info.natType = mvGetBE16(n + offsetof(MV_UDP4_PKT_NAT, natType));
    info.natKeep = n[offsetof(MV_UDP4_PKT_NAT, natKeep)];
    info.symmetRute = n[offsetof(MV_UDP4_PKT_NAT, symmetRute)];
    std::memcpy(&info.sameIp, n + offsetof(MV_UDP4_PKT_NAT, sameIp), 4);
    const uint32_t span = mvGetBE32(n + offsetof(MV_UDP4_PKT_NAT, portSpan));
    info.portStart = span & 0xFFFF;
    info.portRange = span >> 16;
  }
  const MV_UDP4_ADDR local = mvUdp4GetAddr(p + offsetof(MV_UDP4_PKT_LOOP, own));
  if (from.ip == local.ip && mvIsPublicIPv4(from.ip)) {
    if (info.natType != 1) info = NatInfo{1, 0, 0, 0, 0, 0};
    has = true;
    mvDebugTrace("SocketUDP4::ActLoopRequest, NatType=TypePub, Addr=%u.%u.%u.%u:%u", MV_IP4_ARGS(from.ip), from.port);
    mvLogOut(3, "SocketUDP4::ActLoopRequest, NatType=TypePub, Addr=%u.%u.%u.%u:%u", MV_IP4_ARGS(from.ip), from.port);
  }
  bool changed = false;
  MV_UDP4_CLTNAT* nat = t.Nat(*c, Subnet(local.ip), true);
  if (nat != nullptr) {
    if (has) {
      nat->infoSecond = m_seconds;
      if (nat->natType != info.natType || nat->natKeep != info.natKeep || nat->symmetRute != info.symmetRute ||
          nat->sameIp != info.sameIp) {
        nat->natType = info.natType;
        nat->natKeep = info.natKeep;
        nat->symmetRute = info.symmetRute;
        nat->sameIp = info.sameIp;
        changed = true;
      }
      if (info.symmetRute == 2 && (nat->portStart != info.portStart || nat->portRange != info.portRange)) {
        nat->portStart = info.portStart;
        nat->portRange = info.portRange;
        changed = true;
      }
      if (changed) mvLogOut(3, "SocketUDP4::CltNatUpdate, Subnet=%u.%u.%u.%u", MV_IP4_ARGS(nat->subnet));
      mvDebugTrace(
          "SocketUDP4::ActLoopRequest, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u, SameIP=%u.%u.%u.%u, "
          "uPortStart=%u, uPortRange=%u",
          nat->natType & 0xFF, nat->natType & ~0xFFu, nat->natKeep, nat->symmetRute, MV_IP4_ARGS(nat->sameIp),
          nat->portStart, nat->portRange);
      mvLogOut(3,
               "SocketUDP4::ActLoopRequest, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u, SameIP=%u.%u.%u.%u, "
               "uPortStart=%u, uPortRange=%u",
               nat->natType & 0xFF, nat->natType & ~0xFFu, nat->natKeep, nat->symmetRute, MV_IP4_ARGS(nat->sameIp),
               nat->portStart, nat->portRange);
    }
    nat->seenSecond = m_seconds;
  } else {
    MV_UDP4_CLTNAT r{info.natKeep, info.natType, info.symmetRute, info.sameIp, info.portStart, info.portRange, 0,
                     Subnet(local.ip), m_seconds, m_seconds, m_seconds};
    c->nats.push_back(r);
    nat = &c->nats.back();
    mvLogOut(3, "SocketUDP4::CltNatAdd, IP=%u.%u.%u.%u, Subnet=%u.%u.%u.%u", MV_IP4_ARGS(c->ip),
             MV_IP4_ARGS(nat->subnet));
  }
  if (IsExtProxy(*nat)) {
    const int32_t idx = t.PxyIndex(from);
    if (idx >= 0) {
      t.PxyUpdate(static_cast<uint32_t>(idx));
    } else {
      t.PxyAdd(from);
    }
  }
  SendLoopReply(from, p[2], c, nat);
  // The tested client is named by its current port, also on its first request.
  c->lastPort = from.port;
  if ((nat->natType & 0xFF) == 2 && (nat->natType & MV_UDP4_NAT_FULLCONE) == 0 && (nat->flags & 1) == 0) {
    uint32_t sent = 0;
    auto forward = [&](MV_UDP4_CLTIP& o) {
      if (sent >= kFullConeForwards || o.ip == c->ip || o.lastPort == 0) return;
      // Only clients that proved they hear this server are sent to unasked.
      const MV_UDP4_CLTPORT* at = t.Port(o, o.lastPort, false);
      if (at == nullptr || !at->confirmed) return;
      for (uint32_t idx : c->proxy) {
        if (t.LinkValid(idx) && m_srv->pxy[idx].addr.ip == o.ip && m_srv->pxy[idx].addr.port == o.lastPort) return;
      }
      uint8_t f[sizeof(MV_UDP4_PKT_FULLCONE)] = {};
      mvUdp4PutHead(f, MV_UDP4_ACT_ExtFullConeForward, 0);
      mvUdp4PutAddr(f + offsetof(MV_UDP4_PKT_FULLCONE, target),
                    MV_UDP4_ADDR{c->ip, static_cast<uint16_t>(c->lastPort), 0});
      SendCtl(f, sizeof(f), MV_UDP4_ADDR{o.ip, static_cast<uint16_t>(o.lastPort), 0});
      ++sent;
    };
    auto& list = m_srv->clientList;
    auto start = m_srv->cursor;
    for (auto it = start; it != list.end() && sent < kFullConeForwards; ++it) forward(m_srv->clients[*it]);
    for (auto it = start; it != list.begin() && sent < kFullConeForwards;) {
      --it;
      forward(m_srv->clients[*it]);
    }
    if (sent >= kFullConeForwards) nat->flags |= 1;
  }
  if (changed && m_seconds - nat->notifySecond >= kNotifySec) {
    uint32_t notes = 0;
    for (const MV_UDP4_CLTPORT& port : c->ports) {
      if (notes >= kNotifyMax) break;
      if (Subnet(port.local.ip) != nat->subnet || port.port == from.port || !port.confirmed) continue;
      SendLoopReply(MV_UDP4_ADDR{c->ip, static_cast<uint16_t>(port.port), 0}, 0, c, nat);
      mvLogOut(3, "SocketUDP4::CltNatNotify, IP=%u.%u.%u.%u, Subnet=%u.%u.%u.%u, Port=%u, AddrLcl=%u.%u.%u.%u:%u",
               MV_IP4_ARGS(c->ip), MV_IP4_ARGS(nat->subnet), port.port, MV_IP4_ARGS(port.local.ip), port.local.port);
      ++notes;
    }
    nat->notifySecond = m_seconds;
  }
  if (MV_UDP4_CLTPORT* port = t.Port(*c, from.port, true)) {
    port->seenSecond = m_seconds;
    if (proved) port->confirmed = true;
  } else {
    if (c->ports.size() >= kPortsMax) t.PortDelete(*c, c->ports.begin());
    c->ports.push_back(MV_UDP4_CLTPORT{from.port, m_seconds, 0, MV_UDP4_ADDR{local.ip, local.port, 0}, proved});
    mvLogOut(3, "SocketUDP4::CltPortAdd, IP=%u.%u.%u.%u, Port=%u, AddrLcl=%u.%u.%u.%u:%u", MV_IP4_ARGS(c->ip),
             from.port, MV_IP4_ARGS(local.ip), local.port);
  }
}

void CMVSocketUDP4::ServerSweep() {
  if (!m_srv) return;
  Tables t(*m_srv, m_seconds);
  auto& list = m_srv->clientList;
  // Goes on where the last call stopped. With 300 clients the calls visit 128, 128 and 44, and the
  // next one starts again at the front, so a large table does not hold the lock for a full pass.
  auto it = m_srv->cursor == list.end() ? list.begin() : m_srv->cursor;
  for (uint32_t i = 0; i < kSweepMax && it != list.end(); ++i) {
    const uint32_t ip = *it;
    // Advanced before the deletion, which erases the node of the current address.
    ++it;
    m_srv->cursor = it;
    if (m_seconds - m_srv->clients[ip].seenSecond > kStaleSec) t.ClientDelete(ip);
  }
  m_srv->cursor = it;
}

void CMVSocketUDP4::ServerRefresh(const MV_UDP4_ADDR& from) {
  if (!m_srv) return;
  Tables t(*m_srv, m_seconds);
  MV_UDP4_CLTIP* c = t.Client(from.ip);
  if (c == nullptr) return;
  c->seenSecond = m_seconds;
  c->lastPort = from.port;
  MV_UDP4_CLTPORT* port = t.Port(*c, from.port, false);
  if (port == nullptr) return;
  port->seenSecond = m_seconds;
  port->confirmed = true;  // a session of the socket process talks to it
  MV_UDP4_CLTNAT* nat = t.Nat(*c, Subnet(port->local.ip), false);
  if (nat == nullptr) return;
  nat->seenSecond = m_seconds;
  const int32_t idx = t.PxyIndex(from);
  if (IsExtProxy(*nat) && idx >= 0) t.PxyUpdate(static_cast<uint32_t>(idx));
}

void CMVSocketUDP4::DeleteSock(const MV_ADDR* addr) {
  if (addr == nullptr || m_server == 0 || m_proc == nullptr) return;
  const MV_UDP4_ADDR a = mvUdp4FromAddr(*addr);
  // The tables are not touched here: the address goes into a message, and ServerDeletePort does
  // the removal by IPv4 and port.
  m_proc->PostMessage(MV_ADDR_TYPE_UDP4, 1, a.ip, a.port);
}

void CMVSocketUDP4::ServerDeletePort(uint32_t ip, uint32_t port) {
  if (!m_srv) return;
  mvDebugTrace("SocketUDP4::MessageProc, DeleteSock. Addr=%u.%u.%u.%u:%u", MV_IP4_ARGS(ip), port);
  Tables t(*m_srv, m_seconds);
  MV_UDP4_CLTIP* c = t.Client(ip);
  if (c == nullptr) return;
  for (auto it = c->ports.begin(); it != c->ports.end(); ++it) {
    if (it->port == port) {
      // The iterator is invalid after this, so the loop has to end here.
      t.PortDelete(*c, it);
      return;
    }
  }
}

// ---- relays ----

void CMVSocketUDP4::ActProxyRequestUp(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox&) {
  if (m_server == 0) return;
  mvDebugTrace("SocketUDP4::ActProxyRequestUp");
  const MV_UDP4_ADDR to = mvUdp4GetAddr(p + 28);
  // The source address stated in the packet must be the real sender, so a client cannot ask in
  // another's name.
  if (!mvUdp4Same(mvUdp4GetAddr(p + 4), from) || !ServerMayRelay(to)) return;
  uint8_t r[MV_UDP4_PROXY_SIZE];
  std::memcpy(r, p, sizeof(r));
  r[1] = MV_UDP4_ACT_ProxyRequestDown;
  // Stores the return address: the asked client copies this field into its answer, and
  // ActProxyReplyUp sends the answer there.
  mvUdp4PutAddr(r + 20, from);
  SendCtl(r, sizeof(r), to);
}

void CMVSocketUDP4::ActProxyReplyUp(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox&) {
  if (m_server == 0) return;
  mvDebugTrace("SocketUDP4::ActProxyReplyUp");
  const MV_UDP4_ADDR to = mvUdp4GetAddr(p + 20);
  // The direction is reversed: offset 28, the target of the request, must now be the sender, and
  // offset 20 is where the reply goes.
  if (!mvUdp4Same(mvUdp4GetAddr(p + 28), from) || !ServerMayRelay(to)) return;
  uint8_t r[MV_UDP4_PROXY_SIZE];
  std::memcpy(r, p, sizeof(r));
  r[1] = MV_UDP4_ACT_ProxyReplyDown;
  SendCtl(r, sizeof(r), to);
}

void CMVSocketUDP4::ActExtPxyRequestUp(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox&) {
  if (m_server == 0) return;
  mvDebugTrace("ActExtPxyRequestUp");
  const MV_UDP4_ADDR to = mvUdp4GetAddr(p + 20);
  // The same checks as in ActProxyRequestUp with other offsets: the source is at 12 and the target
  // at 20.
  if (!mvUdp4Same(mvUdp4GetAddr(p + 12), from) || !ServerMayRelay(to)) return;
  uint8_t r[MV_UDP4_EXTPXY_SIZE];
  std::memcpy(r, p, sizeof(r));
  r[1] = MV_UDP4_ACT_ExtPxyRequestDown;
  // Serves as return address for ActExtPxyReplyUp, and also shows the requester how the server saw
  // it when the reply arrives.
  mvUdp4PutAddr(r + 4, from);
  SendCtl(r, sizeof(r), to);
}

void CMVSocketUDP4::ActExtPxyReplyUp(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox&) {
  if (m_server == 0) return;
  mvDebugTrace("SocketUDP4::ActExtPxyReplyUp");
  const MV_UDP4_ADDR to = mvUdp4GetAddr(p + 4);
  // Offset 20 named the asked client in the request, so the reply has to come from that address.
  if (!mvUdp4Same(mvUdp4GetAddr(p + 20), from) || !ServerMayRelay(to)) return;
  uint8_t r[MV_UDP4_EXTPXY_SIZE];
  std::memcpy(r, p, sizeof(r));
  r[1] = MV_UDP4_ACT_ExtPxyReplyDown;
  SendCtl(r, sizeof(r), to);
}

void CMVSocketUDP4::ServerDataTunnel(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out) {
  const MV_UDP4_ADDR hdr = mvUdp4GetAddr(p + offsetof(MV_UDP4_PKT_TUNNEL, from));
  if (!mvUdp4Same(hdr, from)) {
    // Counted as a LoopRequest: the reply is one.
    if (++m_loopCount > m_loopLimit) return;
    SendLoopReply(from, 0, nullptr, nullptr);
    mvLogOut(3, "SocketUDP4::ActDataTunnel, Public address changed. Addr=%u.%u.%u.%u:%u, AddrOld=%u.%u.%u.%u:%u",
             MV_IP4_ARGS(from.ip), from.port, MV_IP4_ARGS(hdr.ip), hdr.port);
    return;
  }
  RecvPath(from, sizeof(MV_UDP4_PKT_TUNNEL), len - static_cast<uint32_t>(sizeof(MV_UDP4_PKT_TUNNEL)), out);
}
