#include "tests/support/p2p_flood_packets.h"

#include <cstring>

#include "p2p/transport/mv_relay_header.h"
#include "p2p/transport/mv_socket_connect_record.h"
#include "p2p/transport/mv_socket_packets.h"
#include "p2p/transport/mv_socket_udp4_packets.h"

namespace brisca::test {
namespace {

struct KindName {
  FloodKind kind;
  const char* name;
};
constexpr KindName kKinds[] = {
    {FloodKind::Random, "random"},       {FloodKind::Mutate, "mutate"},   {FloodKind::MainRequest, "main-request"},
    {FloodKind::InitQuery, "init-query"}, {FloodKind::LoopRequest, "loop-request"}, {FloodKind::Tunnel, "tunnel"},
    {FloodKind::Relay, "relay"},         {FloodKind::Hole, "hole"},       {FloodKind::Guess, "guess"},
};

// Smallest packet each driver action's handler takes.
uint32_t DriverSize(uint8_t action) {
  switch (action) {
    case MV_UDP4_ACT_LoopRequest:
    case MV_UDP4_ACT_LoopReply:
      return sizeof(MV_UDP4_PKT_LOOP);
    case MV_UDP4_ACT_DataTunnel:
    case MV_UDP4_ACT_DetectRequest:
    case MV_UDP4_ACT_DetectReply:
    case MV_UDP4_ACT_ExtLoopRequest:
    case MV_UDP4_ACT_ExtLoopReply:
      return 12;
    case MV_UDP4_ACT_ExtFullConeForward:
    case MV_UDP4_ACT_ExtFullConeNotify:
    case MV_UDP4_ACT_ExtHoleRequest:
    case MV_UDP4_ACT_ExtHoleReply:
      return 20;
    case MV_UDP4_ACT_ExtCnntRequest:
    case MV_UDP4_ACT_ExtCnntReply:
      return 36;
    case MV_UDP4_ACT_ExtPxyRequestUp:
    case MV_UDP4_ACT_ExtPxyRequestDown:
    case MV_UDP4_ACT_ExtPxyReplyUp:
    case MV_UDP4_ACT_ExtPxyReplyDown:
      return 84;
    default:
      return 44;  // proxy and connect packets
  }
}

std::vector<uint8_t> ControlRecord(uint8_t action, const MV_ADDR& from, const MV_ADDR& to, const MV_ADDR& named) {
  MV_CNNT_RECORD r{};
  r.action = action;
  r.flags = SOCK_ACT_F_SRC_TUNNEL | SOCK_ACT_F_DST_TUNNEL | SOCK_ACT_F_HOLE_REQ | 0x05;
  r.srcMain = action == SOCK_ACT_MainRequest ? from : named;
  r.srcTunnel = named;
  r.dstMain = action == SOCK_ACT_MainRequest ? to : named;
  r.dstTunnel = named;
  std::vector<uint8_t> out(sizeof(SOCK_ACT));
  mvCnntWrite(r, out.data());
  return out;
}

std::vector<uint8_t> SessionPacket(uint8_t action, uint32_t cookie) {
  std::vector<uint8_t> out;
  switch (action) {
    case MV_SOCK_ACT_INIT_QUERY:
    case MV_SOCK_ACT_INIT_REPLY:
      out.resize(sizeof(MV_SOCK_PKT_INIT));
      mvSockPutInit(out.data(), action, action == MV_SOCK_ACT_INIT_QUERY ? 0 : cookie, cookie, "_CLT_flood");
      break;
    case MV_SOCK_ACT_DATA:
      out.resize(sizeof(MV_SOCK_PKT_DATA) + 16);
      mvSockPutData(out.data(), MV_SOCK_BLK_ACK | MV_SOCK_BLK_END, 0, cookie, 1, 1, 3, 0, 0);
      break;
    default:
      out.resize(sizeof(MV_SOCK_PKT_ACK));
      mvSockPutAck(out.data(), MV_SOCK_ACK_RECEIVE, 0, cookie, 1, 64);
      break;
  }
  return out;
}

std::vector<uint8_t> DriverPacket(uint8_t action, const MV_ADDR& named) {
  std::vector<uint8_t> out(DriverSize(action));
  mvUdp4PutHead(out.data(), action, 0);
  const MV_UDP4_ADDR a = mvUdp4FromAddr(named);
  for (size_t at = 4; at + sizeof(MV_UDP4_PKT_ADDR) <= out.size(); at += sizeof(MV_UDP4_PKT_ADDR))
    mvUdp4PutAddr(out.data() + at, a);
  if (action == MV_UDP4_ACT_DataTunnel) {
    // A session ack behind the header.
    const std::vector<uint8_t> inner = SessionPacket(MV_SOCK_ACT_ACK, 1);
    out.resize(sizeof(MV_UDP4_PKT_TUNNEL));
    out.insert(out.end(), inner.begin(), inner.end());
  }
  return out;
}

std::vector<uint8_t> Wrap(const std::vector<uint8_t>& inner, const MV_ADDR& named) {
  std::vector<uint8_t> out(MV_RELAY_HEADER_SIZE);
  mvRelayHeaderWrite(out.data(), &named);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

std::vector<uint8_t> Tunnel(const std::vector<uint8_t>& inner, const MV_ADDR& named) {
  std::vector<uint8_t> out(sizeof(MV_UDP4_PKT_TUNNEL));
  mvUdp4PutHead(out.data(), MV_UDP4_ACT_DataTunnel, 0);
  mvUdp4PutAddr(out.data() + 4, mvUdp4FromAddr(named));
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

}  // namespace

const char* FloodKindName(FloodKind kind) {
  for (const KindName& k : kKinds)
    if (k.kind == kind) return k.name;
  return "?";
}

bool ParseFloodKind(const std::string& name, FloodKind* out) {
  for (const KindName& k : kKinds) {
    if (name == k.name) {
      *out = k.kind;
      return true;
    }
  }
  return false;
}

std::vector<FloodKind> AllFloodKinds() {
  std::vector<FloodKind> out;
  for (const KindName& k : kKinds) out.push_back(k.kind);
  return out;
}

const std::vector<uint8_t>& FloodActions() {
  static const std::vector<uint8_t> actions = [] {
    std::vector<uint8_t> a = {MV_SOCK_ACT_INIT_QUERY, MV_SOCK_ACT_INIT_REPLY, MV_SOCK_ACT_DATA, MV_SOCK_ACT_ACK,
                              MV_ACT_RELAY};
    for (uint8_t x = SOCK_ACT_CnntTrying; x <= SOCK_ACT_MainReply; ++x) a.push_back(x);
    for (uint32_t x = MV_UDP4_ACT_FIRST; x <= MV_UDP4_ACT_LAST; ++x) a.push_back(static_cast<uint8_t>(x));
    return a;
  }();
  return actions;
}

std::vector<uint8_t> FloodValidPacket(uint8_t action, const MV_ADDR& from, const MV_ADDR& to, const MV_ADDR& named) {
  if (action < MV_ACT_RELAY) return SessionPacket(action, named.port | 1u);
  if (action == MV_ACT_RELAY) return Wrap(ControlRecord(SOCK_ACT_CnntRequestDown, from, to, named), named);
  if (action < MV_ACT_DRIVER_FIRST) return ControlRecord(action, from, to, named);
  return DriverPacket(action, named);
}

FloodPackets::FloodPackets(FloodKind kind, FloodTargets targets, uint32_t seed)
    : kind_(kind), t_(std::move(targets)), rng_(seed) {
  if (t_.victims.empty()) t_.victims.push_back(t_.server);
}

const MV_ADDR& FloodPackets::AnyTarget() {
  const size_t n = rng_() % (t_.peers.size() + 1);
  return n == 0 ? t_.server : t_.peers[n - 1];
}

const MV_ADDR& FloodPackets::Peer(uint64_t n) const {
  return t_.peers.empty() ? t_.server : t_.peers[n % t_.peers.size()];
}

const MV_ADDR& FloodPackets::Victim() { return t_.victims[rng_() % t_.victims.size()]; }

void FloodPackets::Next(const MV_ADDR& from, uint64_t n, FloodDatagram* out) {
  out->bytes.clear();
  switch (kind_) {
    case FloodKind::Random: {
      out->to = AnyTarget();
      out->bytes.resize(1 + rng_() % 1400);
      for (uint8_t& b : out->bytes) b = static_cast<uint8_t>(rng_());
      if (out->bytes.size() > 1 && (n & 1)) out->bytes[0] = 0;  // half of them reach the dispatch
      break;
    }
    case FloodKind::Mutate: {
      out->to = AnyTarget();
      const std::vector<uint8_t>& actions = FloodActions();
      const MV_ADDR named = rng_() & 1 ? Victim() : t_.server;
      out->bytes = FloodValidPacket(actions[rng_() % actions.size()], from, out->to, named);
      for (uint32_t k = 1 + rng_() % 4; k > 0; --k) {
        const size_t at = rng_() % 8 == 0 ? rng_() % out->bytes.size() : 2 + rng_() % (out->bytes.size() - 2);
        out->bytes[at] = static_cast<uint8_t>(rng_());
      }
      if (rng_() % 8 == 0) out->bytes.resize(1 + rng_() % out->bytes.size());
      break;
    }
    case FloodKind::MainRequest:
      out->to = t_.server;
      out->bytes = FloodValidPacket(SOCK_ACT_MainRequest, from, t_.server, from);
      break;
    case FloodKind::InitQuery:
      out->to = t_.server;
      out->bytes = SessionPacket(MV_SOCK_ACT_INIT_QUERY, static_cast<uint32_t>(rng_() | 1u));
      break;
    case FloodKind::LoopRequest: {
      out->to = t_.server;
      out->bytes = FloodValidPacket(MV_UDP4_ACT_LoopRequest, from, t_.server, MV_ADDR{});
      MV_UDP4_ADDR own = mvUdp4FromAddr(from);
      mvUdp4PutAddr(out->bytes.data() + offsetof(MV_UDP4_PKT_LOOP, own), own);
      out->bytes[2] = 1;  // NAT information present, new every time
      auto* nat = out->bytes.data() + offsetof(MV_UDP4_PKT_LOOP, nat);
      mvPutBE16(nat, static_cast<uint16_t>(2 + n % 2));
      nat[2] = static_cast<uint8_t>(11 + n % 50);
      nat[3] = static_cast<uint8_t>(n % 4);
      break;
    }
    case FloodKind::Tunnel: {
      // To the server in a stranger's name; to a client in the server's or another client's name,
      // carrying a MainReply, a RequestDown toward a stranger, or a session packet.
      const MV_ADDR victim = Victim();
      switch (n % 4) {
        case 0:
          out->to = t_.server;
          out->bytes = Tunnel(SessionPacket(MV_SOCK_ACT_ACK, 1), victim);
          break;
        case 1:
          out->to = Peer(n / 4);
          out->bytes = Tunnel(FloodValidPacket(SOCK_ACT_MainReply, from, out->to, out->to), t_.server);
          break;
        case 2:
          out->to = Peer(n / 4);
          out->bytes = Tunnel(FloodValidPacket(SOCK_ACT_CnntRequestDown, from, out->to, victim), t_.server);
          break;
        default:
          out->to = Peer(n / 4);
          out->bytes = Tunnel(SessionPacket(MV_SOCK_ACT_INIT_QUERY, static_cast<uint32_t>(rng_() | 1u)),
                              Peer(n / 4 + 1));
          break;
      }
      break;
    }
    case FloodKind::Relay: {
      const MV_ADDR victim = Victim();
      switch (n % 4) {
        case 0:  // RequestDown "from the server": the client would answer a stranger
          out->to = Peer(n / 4);
          out->bytes = Wrap(FloodValidPacket(SOCK_ACT_CnntRequestDown, from, out->to, victim), t_.server);
          break;
        case 1:  // MainReply "from the server"
          out->to = Peer(n / 4);
          out->bytes = Wrap(FloodValidPacket(SOCK_ACT_MainReply, from, out->to, out->to), t_.server);
          break;
        case 2: {  // RequestUp to the server in a client's name, toward another client
          out->to = t_.server;
          std::vector<uint8_t> r = FloodValidPacket(SOCK_ACT_CnntRequestUp, from, t_.server, Peer(n / 4));
          MV_CNNT_RECORD rec = mvCnntRead(r.data());
          rec.dstMain = Peer(n / 4 + 1);
          mvCnntWrite(rec, r.data());
          out->bytes = Wrap(r, Peer(n / 4));
          break;
        }
        default:  // MainRequest in a stranger's name
          out->to = t_.server;
          out->bytes = Wrap(FloodValidPacket(SOCK_ACT_MainRequest, victim, t_.server, victim), victim);
          break;
      }
      break;
    }
    case FloodKind::Hole: {
      static constexpr uint8_t kHoleActs[] = {MV_UDP4_ACT_CnntRequest, MV_UDP4_ACT_ExtCnntRequest,
                                              MV_UDP4_ACT_ExtHoleRequest, MV_UDP4_ACT_ExtPxyRequestDown};
      out->to = Peer(n);
      MV_ADDR key = Victim();
      key.port = static_cast<uint16_t>(1024 + rng_() % 60000);  // a new key every time
      out->bytes = FloodValidPacket(kHoleActs[n % 4], from, out->to, key);
      break;
    }
    case FloodKind::Guess:
      break;  // logins, not datagrams (p2p-flood runs engine nodes for them)
  }
}

}  // namespace brisca::test
