// Headers that name another sender (the UDP4 DataTunnel header and the relay
// header) in front of every connect record, from the sender the name stands
// for and from a stranger: a record behind a header does exactly what the
// same record does when it comes from the sender the node accepts, and a
// driver packet behind a header does nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "p2p/transport/mv_relay_header.h"
#include "p2p/transport/mv_socket_connect_record.h"
#include "p2p/transport/mv_socket_proc.h"
#include "tests/p2p/transport/udp4_rig.h"
#include "tests/support/stub_socket_driver.h"

namespace {

using udp4test::A;
using Bytes = std::vector<uint8_t>;

bool Same(const MV_ADDR& a, const MV_ADDR& b) { return std::memcmp(&a, &b, 18) == 0; }

bool WaitFor(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

const MV_ADDR kSvr = A("203.0.113.1", 7000);
const MV_ADDR kOwn = A("198.51.100.7", 40000);
const MV_ADDR kPeerB = A("198.51.100.20", 5000);     // B's main (key) address
const MV_ADDR kHoleB = A("198.51.100.20", 5001);     // where B's packets arrive from
const MV_ADDR kTunnelB = A("198.51.100.21", 6000);   // B's address on another type, as B's own request named it
const MV_ADDR kStranger = A("192.0.2.66", 1);
constexpr uint32_t kHandleB = 0x10001;

struct Sent {
  uint8_t action;
  MV_ADDR to;
  bool operator==(const Sent& o) const { return action == o.action && Same(to, o.to); }
  bool operator<(const Sent& o) const {
    return std::tie(action, to.ip[3], to.port) < std::tie(o.action, o.to.ip[3], o.to.port);
  }
};

// Keeps every record the process sends; enabling reports kOwn.
class RecDriver final : public brisca::test::StubSocketDriver {
 public:
  uint32_t Enable(uint32_t type, uint32_t flag) override {
    if (flag != 0) m_proc->PostMessage(type, 0, 1, type);
    return 1;
  }
  void MessageProc(uint32_t code, uint32_t p1, uint32_t type) override {
    if (code == 0 && p1 == 1) m_proc->OnAddrUpdate(type, &kOwn, 0);
  }
  int32_t Send(const MV_ADDR* to, MV_BUF* buf, const MV_ADDR*, uint32_t) override {
    if (buf->length >= MV_CONTROL_RECORD_SIZE) {
      std::lock_guard<std::mutex> lock(m_mu);
      m_sent.push_back(Sent{buf->data[buf->offset + 1], *to});
    }
    return static_cast<int32_t>(buf->length);
  }
  std::vector<Sent> Take() {
    std::lock_guard<std::mutex> lock(m_mu);
    std::vector<Sent> out;
    out.swap(m_sent);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::mutex m_mu;
  std::vector<Sent> m_sent;
};

class NullOwner final : public IMVSocketOwner {
 public:
  void RecvSwitch(const MV_ADDR*, MV_BUF*, uint32_t) override {}
  void SockEventConnect(uint32_t, uint32_t) override {}
  void SockEventAddrChange() override {}
};

// The UDP4 driver of the client role on the scripted network, handing its
// packets to a socket process.
class Forward final : public IMVSocketProc {
 public:
  explicit Forward(CMVSocketProc* to) : m_to(to) {}
  void OnAddrUpdate(uint32_t, const MV_ADDR*, uint32_t) override {}
  void RegisterSocket(uint32_t, MV_SOCK_FD s, uint32_t flags, uint32_t) override {
    if (flags != 0) fd = static_cast<int>(s);
  }
  uint32_t Receive(uint32_t type, const MV_ADDR* from, MV_BUF* d, uint32_t period) override {
    return m_to->Receive(type, from, d, period);
  }
  uint32_t OnGetRelay(uint32_t, uint32_t, uint32_t, MV_ADDR*) override { return 0; }
  uint32_t PostMessage(uint32_t, uint32_t, uint32_t, uint32_t) override { return 1; }
  void OnConnect(uint32_t, const MV_ADDR*, uint32_t) override {}
  int fd = -1;

 private:
  CMVSocketProc* m_to;
};

// What a delivery changed: the records sent and to whom, and the state of
// the main connection and of peer B.
struct Outcome {
  std::vector<Sent> sent;
  uint32_t mainType, bType, bTrying;
  MV_ADDR bDst;
  bool operator==(const Outcome& o) const {
    return sent == o.sent && mainType == o.mainType && bType == o.bType && bTrying == o.bTrying && Same(bDst, o.bDst);
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "main " << o.mainType << ", B " << o.bType << "/" << o.bTrying << " at :" << o.bDst.port << ", sent";
  for (const Sent& s : o.sent) os << " " << unsigned(s.action) << "->." << (s.to.ip[3] >> 24) << ":" << s.to.port;
  return os;
}

// A client whose main connection is up (or, with mainUp false, being
// tried) and which tries peer B through the server; its UDP4 driver knows
// its public address and B's hole, and B's request on another type named
// kTunnelB. A server-role world knows clients kPeerB and kHoleB.
struct World {
  explicit World(bool server = false, bool mainUp = true) : server(server) {
    proc.timing.secondMs = 3600000;
    auto d = std::make_unique<RecDriver>();
    drv = d.get();
    proc.SetDriver(MV_DRIV_UDP4, std::move(d));
    MV_SOCK_PROC_INIT init{};
    init.uServer = server ? 1 : 0;
    init.uSockCount = 32;
    const MV_ADDR own = server ? kSvr : A("192.168.1.10", 0);
    proc.SetAddr(&own);
    EXPECT_EQ(proc.Initialize(&init), 1u);
    if (server) {
      proc.PeerAdd(&kPeerB, kHandleB);
      proc.PeerAdd(&kHoleB, kHandleB + 1);
      drv->Take();
      return;
    }
    proc.SetSvrAddr(&kSvr);
    EXPECT_TRUE(WaitFor([&] { return Locked([&] { return proc.TypeEntry(0)->uStatus == MV_ADDR_STATUS_READY; }); }));
    if (mainUp) {
      Deliver(kSvr, Record(SOCK_ACT_MainReply, kOwn, kSvr));
      EXPECT_EQ(Locked([&] { return proc.MainType(); }), 0u);
      peerB = proc.PeerAdd(&kPeerB, kHandleB);
      proc.PeerSetAddr(peerB, &kSvr);
      EXPECT_TRUE(WaitFor([&] { return Locked([&] { return peerB->uAddrTrying == 0; }); }));
      MV_CNNT_RECORD named = Record(SOCK_ACT_CnntRequest, kPeerB, kOwn, 0x17);
      named.srcTunnel = kTunnelB;
      Deliver(kTunnelB, named);
    }
    // The UDP4 driver: public address from the server, B's hole pointed at kHoleB.
    udp.Initialize(&fwd, 0, 32, 0);
    const MV_ADDR lan = A("192.168.1.10", 0);
    udp.SetOwnAddr(&lan);
    udp.SetSvrAddr(&kSvr);
    EXPECT_EQ(udp.Enable(0, 1), 1u);
    udp4test::LoopReply lr;
    lr.seen = kOwn;
    Inject(kSvr, lr.Bytes());
    Bytes probe(84, 0);
    MV_BUF pb{probe.data(), 0, 84, 84, 0};
    udp.Send(&kPeerB, &pb, &kSvr, 0);
    Bytes reply(36, 0);
    mvUdp4PutHead(reply.data(), MV_UDP4_ACT_ExtCnntReply, 0);
    udp4test::PutAddr(reply, 4, kOwn);
    udp4test::PutAddr(reply, 20, kPeerB);
    Inject(kHoleB, reply);
    CMVSocketUDP4::HoleView h{};
    EXPECT_EQ(udp.Hole(kPeerB, &h), 1u);
    EXPECT_EQ(h.hole.port, kHoleB.port);
    drv->Take();
    net.TakeSent();
  }
  ~World() {
    udp.Clean();
    proc.Clean();
  }
  template <typename F>
  auto Locked(F f) -> decltype(f()) {
    std::lock_guard<std::recursive_mutex> lock(proc.Lock());
    return f();
  }
  static MV_CNNT_RECORD Record(uint8_t action, const MV_ADDR& srcMain, const MV_ADDR& dstMain, uint8_t flags = 0x15) {
    return MV_CNNT_RECORD{.action = action, .flags = flags, .srcMain = srcMain, .srcTunnel = kOwn, .dstMain = dstMain};
  }
  void Deliver(const MV_ADDR& from, const MV_CNNT_RECORD& r) { Deliver(from, Encode(r)); }
  // As the drivers hand a datagram up: `from` is the sender they name.
  void Deliver(const MV_ADDR& from, Bytes b) {
    MV_BUF buf{b.data(), 0, static_cast<uint32_t>(b.size()), static_cast<uint32_t>(b.size()), 0};
    proc.Receive(0, &from, &buf, 0);
  }
  // A datagram on the UDP4 driver's socket.
  void Inject(const MV_ADDR& from, Bytes b) {
    net.Inject(fwd.fd, from, std::move(b));
    udp.SelectProc(static_cast<MV_SOCK_FD>(fwd.fd), MV_SEL_READ, 0, 5000);
  }
  static Bytes Encode(const MV_CNNT_RECORD& r) {
    Bytes b(MV_CONTROL_RECORD_SIZE);
    mvCnntWrite(r, b.data());
    return b;
  }
  Outcome Now() {
    return Locked([&] {
      Outcome o{drv->Take(), proc.MainType(), 6, 6, {}};
      if (peerB != nullptr) {
        o.bType = peerB->uAddrType;
        o.bTrying = peerB->uAddrTrying;
        o.bDst = peerB->addrDst;
      }
      return o;
    });
  }

  bool server;
  NullOwner owner;
  CMVSocketProc proc{&owner};
  RecDriver* drv = nullptr;
  MV_PEER* peerB = nullptr;
  brisca::test::FakeNetIo net;
  Forward fwd{&proc};
  CMVSocketUDP4 udp{&net};
};

Bytes RelayWrap(const MV_ADDR& named, const Bytes& inner) {
  Bytes b(MV_RELAY_HEADER_SIZE);
  mvRelayHeaderWrite(b.data(), &named);
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

Bytes TunnelWrap(const MV_ADDR& named, const Bytes& inner) {
  Bytes b(12, 0);
  mvUdp4PutHead(b.data(), MV_UDP4_ACT_DataTunnel, 0);
  udp4test::PutAddr(b, 4, named);
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

// Each connect record as a client (or the server) would get it.
MV_CNNT_RECORD RecordFor(uint8_t action, bool server) {
  const MV_ADDR self = server ? kSvr : kOwn;
  switch (action) {
    case SOCK_ACT_CnntTrying:
    case SOCK_ACT_CnntReply:
    case SOCK_ACT_CnntReplyDown:
      return World::Record(action, self, kPeerB, 0x3D);
    case SOCK_ACT_CnntRequestUp:
      return World::Record(action, kPeerB, kHoleB);
    case SOCK_ACT_CnntReplyUp:
      return World::Record(action, kHoleB, kPeerB);
    default:
      return World::Record(action, kPeerB, self);
  }
}

struct Case {
  bool tunnel;     // the DataTunnel header on the UDP4 socket, else the relay header
  MV_ADDR named;   // the address the header names
  MV_ADDR from;    // the datagram's real sender
  bool accepted;   // the sender stands for the named address
};

TEST(Reattribution, ARecordBehindAHeaderCountsOnlyFromASenderThatStandsForTheName) {
  const Case cases[] = {
      {true, kPeerB, kHoleB, true},       {true, kPeerB, kStranger, false},
      {true, kSvr, kSvr, true},           {true, kSvr, kStranger, false},
      {true, kSvr, kHoleB, false},        {false, kPeerB, kTunnelB, true},
      {false, kPeerB, kSvr, true},        {false, kPeerB, kStranger, false},
      {false, kSvr, kSvr, true},          {false, kSvr, kStranger, false},
      {false, kSvr, kTunnelB, false},
  };
  for (const Case& k : cases) {
    for (uint8_t action = SOCK_ACT_CnntTrying; action <= SOCK_ACT_MainReply; ++action) {
      SCOPED_TRACE(testing::Message() << (k.tunnel ? "DataTunnel" : "relay") << " naming :" << k.named.port
                                      << " from :" << k.from.port << ", action " << unsigned(action));
      const Bytes rec = World::Encode(RecordFor(action, false));
      World ref;
      ref.Deliver(k.accepted ? k.named : k.from, rec);
      const Outcome want = ref.Now();
      World w;
      if (k.tunnel) {
        w.Inject(k.from, TunnelWrap(k.named, rec));
      } else {
        w.Deliver(k.from, RelayWrap(k.named, rec));
      }
      const Outcome got = w.Now();
      EXPECT_EQ(got, want);
      if (!k.accepted) {
        for (const Sent& s : got.sent) EXPECT_TRUE(Same(s.to, k.from)) << "only the sender itself hears back";
      }
    }
  }
}

// The server forwards and answers in the real sender's name only.
TEST(Reattribution, TheServerTakesNoHeaderAsAnotherClientsName) {
  for (bool wrap : {false, true}) {
    for (uint8_t action : {SOCK_ACT_CnntRequestUp, SOCK_ACT_CnntReplyUp, SOCK_ACT_MainRequest}) {
      SCOPED_TRACE(testing::Message() << (wrap ? "relay" : "plain") << ", action " << unsigned(action));
      const Bytes rec = World::Encode(RecordFor(action, true));
      const MV_ADDR named = kPeerB;  // the record's own name
      World ref(true);
      ref.Deliver(kStranger, rec);
      const Outcome want = ref.Now();
      World w(true);
      w.Deliver(kStranger, wrap ? RelayWrap(named, rec) : rec);
      EXPECT_EQ(w.Now(), want);
      for (const Sent& s : want.sent) EXPECT_TRUE(Same(s.to, kStranger));
    }
  }
  // A request that names its sender as the requester's tunnel is in the requester's name
  // only once the requester asked for that peer from its own address.
  World w(true);
  MV_CNNT_RECORD r = RecordFor(SOCK_ACT_CnntRequestUp, true);
  r.flags |= SOCK_ACT_F_SRC_TUNNEL;
  r.srcTunnel = kTunnelB;
  w.Deliver(kTunnelB, r);
  EXPECT_TRUE(w.Now().sent.empty());
  w.Deliver(kPeerB, RecordFor(SOCK_ACT_CnntRequestUp, true));
  EXPECT_EQ(w.Now().sent, (std::vector<Sent>{{SOCK_ACT_CnntRequestDown, kHoleB}}));
  w.Deliver(kTunnelB, r);
  EXPECT_EQ(w.Now().sent, (std::vector<Sent>{{SOCK_ACT_CnntRequestDown, kHoleB}}));
}

// A request meant for a client is nothing to a server.
TEST(Reattribution, AServerIgnoresARequestMeantForAClient) {
  World w(true);
  w.Deliver(kPeerB, RecordFor(SOCK_ACT_CnntRequest, true));
  EXPECT_TRUE(w.Now().sent.empty());
}

// A main reply counts only from the server itself, whatever a header says.
TEST(Reattribution, OnlyTheServerBringsTheMainConnectionUp) {
  const Bytes rec = World::Encode(World::Record(SOCK_ACT_MainReply, kOwn, kSvr));
  {
    World w(false, false);
    w.Inject(kStranger, TunnelWrap(kSvr, rec));
    w.Deliver(kStranger, RelayWrap(kSvr, rec));
    EXPECT_EQ(w.Now().mainType, MV_ADDR_TYPE_NONE);
    w.Inject(kSvr, TunnelWrap(kSvr, rec));
    EXPECT_EQ(w.Now().mainType, 0u);
  }
}

// Driver packets behind either header are nobody's: nothing is sent.
TEST(Reattribution, ADriverPacketBehindAHeaderDoesNothing) {
  for (uint8_t action = MV_UDP4_ACT_ProxyRequestUp; action <= MV_UDP4_ACT_ExtHoleReply; ++action) {
    SCOPED_TRACE(unsigned(action));
    Bytes inner(84, 0);
    mvUdp4PutHead(inner.data(), action, 0);
    udp4test::PutAddr(inner, 4, kPeerB);
    udp4test::PutAddr(inner, 12, kPeerB);
    udp4test::PutAddr(inner, 20, kPeerB);
    udp4test::PutAddr(inner, 28, kPeerB);
    for (const MV_ADDR& from : {kHoleB, kStranger}) {
      World w;
      w.Inject(from, TunnelWrap(kPeerB, inner));
      w.Inject(from, RelayWrap(kPeerB, inner));
      w.Deliver(from, RelayWrap(kPeerB, inner));
      EXPECT_TRUE(w.Now().sent.empty());
      EXPECT_TRUE(w.net.TakeSent().empty());
      EXPECT_EQ(w.udp.HoleCount(), 1u);
    }
  }
}

}  // namespace
