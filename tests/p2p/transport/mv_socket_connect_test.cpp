// The connect state machine in a real socket process with scripted drivers:
// the main connection, the order and limits of the address types, the
// records of both roles and the driver reports. Seconds are ticked by hand.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/transport/mv_relay_header.h"
#include "p2p/transport/mv_socket_connect_record.h"
#include "p2p/transport/mv_socket_connect.h"
#include "p2p/transport/mv_socket_proc.h"
#include "tests/support/ipv4_addr.h"
#include "tests/support/stub_socket_driver.h"

namespace {

// Runs one CMVSocketProc inside a Node, with two ScriptDrivers in place of real sockets and an
// Owner that collects its events. What the process sends lands in a driver's list, where tests
// pick it out by action; what it receives is built with Record and pushed in through Deliver. Time
// moves by Tick, but drivers also report from the select thread, so tests poll such results with
// WaitFor and read process state under its lock. Client tests first bring up the main connection
// with MainUp, then add a peer with PeerVia, since the peer is asked for through the server.
MV_ADDR A(const char* ip, uint16_t port) { return brisca::test::Ipv4Addr(ip, port); }

// Compares raw memory, so the first 18 bytes of both objects must be initialised; stray bytes
// there would make equal endpoints differ.
bool Same(const MV_ADDR& a, const MV_ADDR& b) { return std::memcmp(&a, &b, 18) == 0; }

// The predicate runs before the deadline is checked, so a condition that already holds succeeds at
// once. No lock is held around it; a predicate that reads shared state has to take its own.
bool WaitFor(const std::function<bool()>& pred, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The via field is true only for a non-null address whose type is not MV_ADDR_NONE, so an empty
// relay address counts as a direct send. The hole field keeps the flag argument of Send unchanged.
struct SentRecord {
  MV_ADDR to;
  bool via;
  uint32_t hole;
  MV_CNNT_RECORD r;
};

// A driver whose Enable results are scripted and whose sends are kept.
class ScriptDriver final : public brisca::test::StubSocketDriver {
 public:
  // Addresses reported after a successful Enable, by type.
  std::map<uint32_t, MV_ADDR> addr;
  // Atomic because a test flips it while a thread of the process may be inside Enable.
  std::atomic<bool> enableOk{true};
  // Sends to this port fail.
  std::atomic<uint16_t> failPort{0};

  // Removes the records of one action, in sending order, and leaves the others for later calls.
  // Tests also call it just to empty the list, so that the next Take shows only what a following
  // step sent.
  std::vector<SentRecord> Take(uint8_t action) {
    std::lock_guard<std::mutex> lock(m_mu);
    std::vector<SentRecord> out, rest;
    for (auto& s : m_sent) (s.r.action == action ? out : rest).push_back(s);
    m_sent = std::move(rest);
    return out;
  }
  // Only peeks: the record stays in the list, so a Take afterwards still returns it.
  bool WaitSent(uint8_t action) {
    return WaitFor([&] {
      std::lock_guard<std::mutex> lock(m_mu);
      for (auto& s : m_sent) {
        if (s.r.action == action) return true;
      }
      return false;
    });
  }
  std::vector<std::pair<uint32_t, uint32_t>> Enables() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_enables;
  }
  // Runs on the calling thread, so a test can check the effect as soon as it returns. A null
  // address says that the type has none.
  void Report(uint32_t type, const MV_ADDR* a) { m_proc->OnAddrUpdate(type, a, 0); }

  // Switching off succeeds regardless of enableOk. A successful enable gives no address yet; that
  // follows in MessageProc.
  uint32_t Enable(uint32_t type, uint32_t flag) override {
    {
      // The lock covers just the log entry and is released before the call into the process,
      // because m_mu is not recursive and Send takes it too.
      std::lock_guard<std::mutex> lock(m_mu);
      m_enables.emplace_back(type, flag);
    }
    if (flag == 0) return 1;
    if (!enableOk) return 0;
    m_proc->PostMessage(type, 0, 1, type);  // the address follows on the select thread
    return 1;
  }
  int32_t Send(const MV_ADDR* to, MV_BUF* buf, const MV_ADDR* via, uint32_t flag) override {
    // Too short to be parsed as a control record, so it is reported as sent in full but not kept.
    if (buf->length < MV_CONTROL_RECORD_SIZE) return static_cast<int32_t>(buf->length);
    // Fails before the record is stored, so a failed send leaves no trace in the list.
    if (to->port == failPort) return -1;
    std::lock_guard<std::mutex> lock(m_mu);
    m_sent.push_back(SentRecord{*to, via != nullptr && mvAddrType(via) != MV_ADDR_NONE, flag,
                                mvCnntRead(buf->data + buf->offset)});
    return static_cast<int32_t>(buf->length);
  }
  // Receives the message that Enable posted: code 0, p1 of 1 and the type. A type without an entry
  // in addr stays enabled but never reports by itself. The map has no lock, so tests change it
  // before the process starts enabling types.
  void MessageProc(uint32_t code, uint32_t p1, uint32_t type) override {
    if (code == 0 && p1 == 1 && addr.count(type)) m_proc->OnAddrUpdate(type, &addr[type], 0);
  }

 private:
  std::mutex m_mu;
  std::vector<SentRecord> m_sent;
  std::vector<std::pair<uint32_t, uint32_t>> m_enables;
};

class Owner final : public IMVSocketOwner {
 public:
  void RecvSwitch(const MV_ADDR*, MV_BUF*, uint32_t) override {}
  void SockEventConnect(uint32_t handle, uint32_t action) override {
    std::lock_guard<std::mutex> lock(mu);
    connects.emplace_back(handle, action);
  }
  void SockEventAddrChange() override { ++addrChanges; }
  // Matches the handle alone; the action of the event is not looked at.
  bool Connected(uint32_t handle) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& c : connects) {
      if (c.first == handle) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::pair<uint32_t, uint32_t>> connects;
  std::atomic<uint32_t> addrChanges{0};
};

const MV_ADDR kSvr = A("203.0.113.1", 7000);
const MV_ADDR kOwnUdp = A("198.51.100.7", 40000);  // as the UDP driver reports it
const MV_ADDR kOwnTcp = A("198.51.100.7", 41000);
const MV_ADDR kPeerB = A("198.51.100.20", 5000);
constexpr uint32_t kHandleB = 0x10001;

// The drivers, their addresses and the timing are all in place before Initialize, because the
// process may use them from then on.
struct Node {
  explicit Node(uint32_t server = 0, std::vector<uint32_t> limits = {}) {
    // One second lasts an hour of real time, so the process's own clock does not add ticks to
    // those a test counts.
    proc.timing.secondMs = 3600000;  // the test ticks
    auto u = std::make_unique<ScriptDriver>();
    auto t = std::make_unique<ScriptDriver>();
    // The process takes ownership of both drivers below; these plain pointers are valid as long as
    // proc lives.
    udp = u.get();
    tcp = t.get();
    udp->addr[MV_ADDR_TYPE_UDP4] = kOwnUdp;
    for (uint32_t type : {1u, 2u, 4u, 5u}) tcp->addr[type] = kOwnTcp;
    proc.SetDriver(MV_DRIV_UDP4, std::move(u));
    proc.SetDriver(MV_DRIV_TCP, std::move(t));
    MV_SOCK_PROC_INIT init{};
    // Limits are given by type, starting at type 0, and must not outnumber the array. Entries left
    // at zero get the defaults, which PeerTypesInOrderWithTheirLimits shows to be 3, 10 and 10
    // seconds for types 0, 1 and 2.
    for (size_t i = 0; i < limits.size(); ++i) init.uTryLimit[i] = limits[i];
    init.uServer = server;
    init.uSockCount = 32;
    // A client's own address is a private one and differs from what the drivers report, so a
    // record that carries kOwnUdp must have taken it from the driver.
    const MV_ADDR own = server ? kSvr : A("192.168.1.10", 0);
    proc.SetAddr(&own);
    EXPECT_EQ(proc.Initialize(&init), 1u);
  }
  ~Node() { proc.Clean(); }

  // Holds the process lock while f runs. The lock is recursive, so f may call process methods that
  // take it again. The result is returned by value, but a peer pointer obtained this way is used
  // after the lock is gone, so its fields are read through Trying, Type or another Locked call.
  template <typename F>
  auto Locked(F f) {
    std::lock_guard<std::recursive_mutex> lock(proc.Lock());
    return f();
  }
  uint32_t MainType() {
    return Locked([&] { return proc.MainType(); });
  }
  MV_PEER* Peer(const MV_ADDR& a) {
    return Locked([&] { return proc.PeerSearch(&a); });
  }
  uint32_t Trying(MV_PEER* p) {
    return Locked([&] { return p->uAddrTrying; });
  }
  uint32_t Type(MV_PEER* p) {
    return Locked([&] { return p->uAddrType; });
  }
  // Serialises the record and hands it over on the calling thread, so replies sent during the call
  // can be taken right afterwards. The buffer lives on the stack for the length of the call.
  void Deliver(uint32_t type, const MV_ADDR& from, const MV_CNNT_RECORD& r) {
    uint8_t b[MV_CONTROL_RECORD_SIZE];
    mvCnntWrite(r, b);
    MV_BUF buf{b, 0, sizeof(b), sizeof(b), 0};
    proc.Receive(type, &from, &buf, 0);
  }
  // One second; then waits until the type the peer tries reported its
  // address (the TCP types do so on the select thread).
  void TickReady(MV_PEER* p) {
    proc.Tick();
    // Without this wait a quick loop could tick on before a TCP type has its address, and fewer
    // requests would go out than seconds passed. A value outside the type table has no entry to
    // read and ends the wait. A timeout is not reported here; the test's later checks would show
    // it.
    WaitFor([&] {
      const uint32_t t = Trying(p);
      return t >= MV_ADDR_TYPES || Locked([&] { return proc.TypeEntry(t)->uStatus == MV_ADDR_STATUS_READY; });
    });
  }
  // Brings the main connection up over UDP4.
  void MainUp() {
    proc.SetSvrAddr(&kSvr);
    // A failed ASSERT leaves only this helper, not the calling test. It also protects req[0] below
    // from an empty list.
    ASSERT_TRUE(udp->WaitSent(SOCK_ACT_MainRequest));
    auto req = udp->Take(SOCK_ACT_MainRequest);
    // The reply is the request itself with another action, so it names the same addresses as the
    // request.
    MV_CNNT_RECORD r = req[0].r;
    r.action = SOCK_ACT_MainReply;
    Deliver(MV_ADDR_TYPE_UDP4, kSvr, r);
    ASSERT_EQ(MainType(), MV_ADDR_TYPE_UDP4);
  }
  // A peer reached through the server; waits for its first request.
  MV_PEER* PeerVia(const MV_ADDR& main, uint32_t handle, ScriptDriver* d) {
    // Pass the driver that serves the first type the peer will try: udp when the main type is
    // UDP4, tcp when the main connection runs over TCP. The request stays in that driver's list,
    // so a test that counts requests has to take it first.
    MV_PEER* p = proc.PeerAdd(&main, handle);
    proc.PeerSetAddr(p, &kSvr);
    EXPECT_TRUE(d->WaitSent(SOCK_ACT_CnntRequestUp));
    return p;
  }

  // Declared before proc, so it is destroyed after it and events raised during shutdown still find
  // their owner.
  Owner owner;
  CMVSocketProc proc{&owner};
  ScriptDriver* udp = nullptr;
  ScriptDriver* tcp = nullptr;
};

// The default flags are those a client puts on its own connect request, as
// PeerTypesInOrderWithTheirLimits checks. Both tunnel addresses start zeroed, and a test fills
// them in where they matter.
MV_CNNT_RECORD Record(uint8_t action, const MV_ADDR& srcMain, const MV_ADDR& dstMain, uint8_t flags = 0x15,
                      uint8_t type = 0) {
  MV_CNNT_RECORD r{};
  r.action = action;
  r.flags = flags;
  r.type = type;
  r.srcMain = srcMain;
  r.dstMain = dstMain;
  return r;
}

}  // namespace

TEST(Connect, MainConnectionAsksTheServerAndTakesOnlyItsReply) {
  Node n;
  // This peer has the server's address and is added before the main connection exists, to show
  // that it becomes reachable together with it.
  MV_PEER* svrPeer = n.proc.PeerAdd(&kSvr, 0x20002);
  n.proc.SetSvrAddr(&kSvr);
  ASSERT_TRUE(n.udp->WaitSent(SOCK_ACT_MainRequest));
  auto req = n.udp->Take(SOCK_ACT_MainRequest);
  EXPECT_TRUE(Same(req[0].to, kSvr));
  EXPECT_EQ(req[0].r.flags, 0x05);
  EXPECT_TRUE(Same(req[0].r.srcMain, kOwnUdp));
  EXPECT_TRUE(Same(req[0].r.dstMain, kSvr));
  MV_CNNT_RECORD reply = req[0].r;
  reply.action = SOCK_ACT_MainReply;
  // One sender has the right IP with a wrong port, the next the right port with a wrong IP. Both
  // must be ignored, so the whole address has to match.
  n.Deliver(MV_ADDR_TYPE_UDP4, A("203.0.113.1", 7001), reply);
  n.Deliver(MV_ADDR_TYPE_UDP4, A("203.0.113.9", 7000), reply);
  EXPECT_EQ(n.MainType(), MV_ADDR_TYPE_NONE);
  n.Deliver(MV_ADDR_TYPE_UDP4, kSvr, reply);
  EXPECT_EQ(n.MainType(), MV_ADDR_TYPE_UDP4);
  EXPECT_TRUE(n.Locked([&] { return Same(n.proc.MainAddr(), kOwnUdp); }));
  EXPECT_EQ(n.Type(svrPeer), MV_ADDR_TYPE_UDP4);
  EXPECT_TRUE(WaitFor([&] { return n.owner.Connected(0x20002); }));
}

TEST(Connect, APeerThatIsTheServerIsReachableAtOnce) {
  Node n;
  n.MainUp();
  MV_PEER* p = n.proc.PeerAdd(&kSvr, 0x20002);
  n.proc.PeerSetAddr(p, &kSvr);
  EXPECT_EQ(n.Type(p), MV_ADDR_TYPE_UDP4);
  n.proc.Tick();
  // Even after a further second nothing is asked through the server, because the peer needs no
  // connect procedure of its own.
  EXPECT_TRUE(n.udp->Take(SOCK_ACT_CnntRequestUp).empty());
}

TEST(Connect, PeerTypesInOrderWithTheirLimits) {
  Node n;
  n.MainUp();
  MV_PEER* p = n.PeerVia(kPeerB, kHandleB, n.udp);
  auto up = n.udp->Take(SOCK_ACT_CnntRequestUp);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_TRUE(Same(up[0].to, kSvr));
  EXPECT_TRUE(up[0].via);
  EXPECT_EQ(up[0].r.flags, 0x15);
  EXPECT_EQ(up[0].r.type, MV_ADDR_TYPE_NONE);  // the remote type is not known yet
  EXPECT_TRUE(Same(up[0].r.srcMain, kOwnUdp));
  EXPECT_TRUE(Same(up[0].r.dstMain, kPeerB));
  // The same round also asks the peer directly at its main address. There is no further wait, so
  // this request must be out by the time the one to the server is seen.
  auto direct = n.udp->Take(SOCK_ACT_CnntRequest);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_TRUE(Same(direct[0].to, kPeerB));

  std::vector<uint32_t> trying;
  for (int s = 0; s < 26; ++s) {
    n.TickReady(p);
    trying.push_back(n.Trying(p));
  }
  std::vector<uint32_t> want;
  // The type in use after each tick. UDP4 is current from the start and lasts through ticks 1 to
  // 3; tick 4 moves to type 1 for ten ticks, tick 14 to type 2 for ten more, and tick 24 finds no
  // type left.
  for (int s = 1; s <= 26; ++s) want.push_back(s <= 3 ? 0 : s <= 13 ? 1 : s <= 23 ? 2 : MV_ADDR_TYPE_NONE);
  EXPECT_EQ(trying, want);
  // Asked once a second on each type.
  EXPECT_EQ(n.udp->Take(SOCK_ACT_CnntRequestUp).size(), 3u);
  // Two TCP types of ten seconds each make about 20 requests; the lower bound leaves room for
  // addresses that arrive on the select thread.
  EXPECT_GE(n.tcp->Take(SOCK_ACT_CnntRequestUp).size(), 18u);
  // A TCP type that nobody uses any more is switched off again.
  EXPECT_EQ(n.Locked([&] { return n.proc.TypeEntry(1)->uStatus; }), MV_ADDR_STATUS_OFF);
}

// B answered on UDP4; when the caller's last type is one it never tries, B is
// asked for its next type all the same.
TEST(Connect, ASkippedLastTypeStillMovesTheRemoteTypeOn) {
  // Types 0 and 1 get three seconds each. The 5000 for type 2 is above 3600 seconds, so that type
  // is passed over.
  Node n(0, {3, 3, 5000});
  n.MainUp();
  MV_PEER* p = n.PeerVia(kPeerB, kHandleB, n.udp);
  n.Deliver(0, kSvr, Record(SOCK_ACT_CnntReplyDown, kOwnUdp, kPeerB, 0x15 | 0x20, MV_ADDR_TYPE_UDP4));
  ASSERT_EQ(n.Locked([&] { return p->uRemoteType; }), MV_ADDR_TYPE_UDP4);
  // Three seconds on each of two types need about six ticks; twelve leave a margin and still end
  // the loop if the remote type never moves.
  for (int s = 0; s < 12 && n.Locked([&] { return p->uRemoteType; }) == MV_ADDR_TYPE_UDP4; ++s) n.TickReady(p);
  EXPECT_EQ(n.Locked([&] { return p->uRemoteType; }), MV_ADDR_TYPE_TCP4_V4);
  EXPECT_EQ(n.Trying(p), MV_ADDR_TYPE_UDP4);  // the local types start over
  auto up = n.udp->Take(SOCK_ACT_CnntRequestUp);
  ASSERT_FALSE(up.empty());
  // Earlier requests in the list carry older remote types, so only the newest one counts.
  EXPECT_EQ(up.back().r.type, MV_ADDR_TYPE_TCP4_V4);
}

// The driver of the caller's last type finds no address (no relay of that
// kind): B is asked for its next type instead of the peer starting over.
TEST(Connect, ATypeThatFindsNoAddressGivesWayToTheRemoteSidesNextType) {
  Node n;
  // Enabling this type still succeeds but no address follows, which holds it in the waiting state
  // until the test reports the failure by hand.
  n.tcp->addr.erase(MV_ADDR_TYPE_TCP4_V6);
  n.MainUp();
  MV_PEER* p = n.PeerVia(kPeerB, kHandleB, n.udp);
  n.Deliver(0, kSvr, Record(SOCK_ACT_CnntReplyDown, kOwnUdp, kPeerB, 0x15 | 0x20, MV_ADDR_TYPE_UDP4));
  for (int s = 0; s < 30 && n.Trying(p) != MV_ADDR_TYPE_TCP4_V6; ++s) {
    n.proc.Tick();
    // TickReady would not do here: once the last type is reached it would wait its full five
    // seconds for an address that never comes. So only type 1 is waited for.
    WaitFor([&] {
      return n.Trying(p) != MV_ADDR_TYPE_TCP4_V4 ||
             n.Locked([&] { return n.proc.TypeEntry(MV_ADDR_TYPE_TCP4_V4)->uStatus == MV_ADDR_STATUS_READY; });
    });
  }
  ASSERT_EQ(n.Trying(p), MV_ADDR_TYPE_TCP4_V6);
  // Empties the list, so that the single request expected below must come from the report.
  n.udp->Take(SOCK_ACT_CnntRequestUp);
  n.tcp->Report(MV_ADDR_TYPE_TCP4_V6, nullptr);
  EXPECT_EQ(n.Locked([&] { return p->uRemoteType; }), MV_ADDR_TYPE_TCP4_V4);
  EXPECT_EQ(n.Trying(p), MV_ADDR_TYPE_UDP4);
  auto up = n.udp->Take(SOCK_ACT_CnntRequestUp);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].r.type, MV_ADDR_TYPE_TCP4_V4);
  // Its driver is switched off, so that the relay family can be chosen again.
  EXPECT_EQ(n.tcp->Enables().back(), (std::pair<uint32_t, uint32_t>{MV_ADDR_TYPE_TCP4_V6, 0}));
}

TEST(Connect, ATypeAboveAnHourIsNeverTried) {
  Node n(0, {5000});
  n.proc.SetSvrAddr(&kSvr);
  ASSERT_TRUE(n.tcp->WaitSent(SOCK_ACT_MainRequest));
  // Switch-off calls with flag 0 are allowed; an enable is not.
  for (auto& e : n.udp->Enables()) EXPECT_EQ(e.second, 0u);
  EXPECT_TRUE(n.udp->Take(SOCK_ACT_MainRequest).empty());
}

TEST(Connect, APeerIsNeverTriedBelowTheMainType) {
  Node n;
  // With UDP refused, the main connection has to come up on type 1.
  n.udp->enableOk = false;
  n.proc.SetSvrAddr(&kSvr);
  ASSERT_TRUE(n.tcp->WaitSent(SOCK_ACT_MainRequest));
  MV_CNNT_RECORD reply = n.tcp->Take(SOCK_ACT_MainRequest)[0].r;
  reply.action = SOCK_ACT_MainReply;
  n.Deliver(MV_ADDR_TYPE_TCP4_V4, kSvr, reply);
  ASSERT_EQ(n.MainType(), MV_ADDR_TYPE_TCP4_V4);
  MV_PEER* p = n.PeerVia(kPeerB, kHandleB, n.tcp);
  std::vector<uint32_t> seen;
  // Notes the type before each tick and drops repeats. Ten seconds on each of two types fit into
  // 25 rounds, so the end of trying is seen as well. Type 0 must not show up, although it comes
  // first in the order.
  for (int s = 0; s < 25; ++s) {
    const uint32_t t = n.Trying(p);
    if (seen.empty() || seen.back() != t) seen.push_back(t);
    n.TickReady(p);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, MV_ADDR_TYPE_NONE}));
}

TEST(Connect, TryingEndsWhenNoTypeCanBeEnabled) {
  Node n;
  n.udp->enableOk = false;
  n.tcp->enableOk = false;
  n.proc.SetSvrAddr(&kSvr);
  // Both TCP types have been refused by now. The two ticks that follow must not start another
  // round.
  ASSERT_TRUE(WaitFor([&] { return n.tcp->Enables().size() >= 2; }));
  n.proc.Tick();
  n.proc.Tick();
  std::map<uint32_t, int> calls;
  // Adding the flags counts enables, since a switch-off adds 0. It would still create a key, so
  // the comparison also fails if any further type is touched.
  for (auto& e : n.udp->Enables()) calls[e.first] += e.second;
  for (auto& e : n.tcp->Enables()) calls[e.first] += e.second;
  EXPECT_EQ(calls, (std::map<uint32_t, int>{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(n.Locked([&] { return n.proc.MainTrying(); }), MV_ADDR_TYPE_NONE);
}

TEST(Connect, ServerAnswersMainRequestsPerSenderUpToACeilingThatClientsPass) {
  Node n(1);
  const MV_ADDR flooder = A("198.51.100.30", 6000), device = A("198.51.100.31", 6000);
  auto burst = [&](const MV_ADDR& from, int count) {
    for (int i = 0; i < count; ++i) n.Deliver(0, from, Record(SOCK_ACT_MainRequest, from, kSvr, 0x05));
    return n.udp->Take(SOCK_ACT_MainReply);
  };
  auto replies = burst(flooder, 200);
  ASSERT_EQ(replies.size(), CMVSocketConnect::kMainRequestsPerSender);
  EXPECT_TRUE(Same(replies[0].to, flooder));
  EXPECT_TRUE(Same(replies[0].r.srcTunnel, flooder));
  EXPECT_EQ(replies[0].r.flags, 0x07);
  // Another sender in the same second is still answered.
  replies = burst(device, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(Same(replies[0].to, device));
  n.proc.Tick();
  EXPECT_EQ(burst(flooder, 1).size(), 1u);

  // Strangers together stop at the ceiling; a client of the server is still answered.
  n.proc.Tick();
  const MV_ADDR client = A("192.0.2.200", 9000);
  n.proc.PeerAdd(&client, 0x10001);
  size_t answered = 0;
  for (uint32_t i = 0; i < CMVSocketConnect::kMainRequestsCeiling + 16; ++i) {
    const MV_ADDR from = A("10.0.0.1", static_cast<uint16_t>(1000 + i));
    answered += burst(from, 1).size();
  }
  EXPECT_EQ(answered, CMVSocketConnect::kMainRequestsCeiling);
  EXPECT_EQ(burst(client, 1).size(), 1u);
}

TEST(Connect, ServerForwardsOnlyBetweenKnownClientsInTheirOwnName) {
  Node n(1);
  const MV_ADDR a = A("198.51.100.30", 6000), b = A("198.51.100.31", 6001), c = A("198.51.100.32", 6002);
  n.proc.PeerAdd(&a, 0x10001);
  n.proc.PeerAdd(&b, 0x10002);
  struct Case {
    uint8_t action;
    MV_ADDR from, srcMain, dstMain;
    bool forwarded;
    MV_ADDR to;
    uint8_t flags = 0x15;
    MV_ADDR srcTunnel{};  // the requester's address on the type it asks on
  } cases[] = {
      {SOCK_ACT_CnntRequestUp, a, a, b, true, b},   {SOCK_ACT_CnntRequestUp, c, a, b, false, {}},
      {SOCK_ACT_CnntRequestUp, a, a, c, false, {}}, {SOCK_ACT_CnntReplyUp, b, a, b, true, a},
      {SOCK_ACT_CnntReplyUp, a, a, b, false, {}},   {SOCK_ACT_CnntReplyUp, b, c, b, false, {}},
      // Through a relay (the sender is the tunnel the request names) only for a peer the
      // client asked for from its own address: a asked for b above, b never for a.
      {SOCK_ACT_CnntRequestUp, c, a, b, true, b, 0x17, c},
      {SOCK_ACT_CnntRequestUp, c, b, a, false, {}, 0x17, c},
      {SOCK_ACT_CnntRequestUp, c, a, b, false, {}, 0x15, c},
      {SOCK_ACT_CnntRequestUp, c, a, b, false, {}, 0x17, a},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.action * 1000 + (&k - cases));
    MV_CNNT_RECORD r = Record(k.action, k.srcMain, k.dstMain, k.flags);
    r.srcTunnel = k.srcTunnel;
    n.Deliver(0, k.from, r);
    auto out = n.udp->Take(k.action + 1);
    ASSERT_EQ(out.size(), k.forwarded ? 1u : 0u);
    if (k.forwarded) {
      EXPECT_TRUE(Same(out[0].to, k.to));
      EXPECT_TRUE(Same(out[0].r.srcMain, k.srcMain));
    }
  }
}

TEST(Connect, CalledClientOpensItsNatAndAnswersThroughTheServer) {
  Node n;
  n.MainUp();
  const MV_ADDR caller = A("198.51.100.40", 7100);
  // The same request arrives first from a stranger and then from the server. The caller is not
  // added as a peer, so the answer does not depend on knowing it.
  for (const MV_ADDR& from : {A("198.51.100.50", 7000), kSvr}) {
    n.Deliver(0, from, Record(SOCK_ACT_CnntRequestDown, caller, kOwnUdp, 0x15, MV_ADDR_TYPE_NONE));
  }
  auto trying = n.udp->Take(SOCK_ACT_CnntTrying);
  auto reply = n.udp->Take(SOCK_ACT_CnntReplyUp);
  ASSERT_EQ(trying.size(), 1u);  // only the server's copy counts
  ASSERT_EQ(reply.size(), 1u);
  // This record goes straight to the caller while the answer goes back through the server. Sending
  // to the caller first lets its own packets in through the NAT.
  EXPECT_TRUE(Same(trying[0].to, caller));
  EXPECT_EQ(trying[0].r.flags, 0x25);
  EXPECT_EQ(trying[0].hole, 1u);
  EXPECT_TRUE(Same(reply[0].to, kSvr));
  EXPECT_EQ(reply[0].r.type, MV_ADDR_TYPE_UDP4);
  EXPECT_EQ(reply[0].r.flags, 0x15 | 0x08 | 0x20);
  EXPECT_TRUE(Same(reply[0].r.dstTunnel, kOwnUdp));
}

TEST(Connect, CallerConnectsWhenTheServerPassesTheReplyAndThePeerAnswers) {
  Node n;
  n.MainUp();
  MV_PEER* p = n.PeerVia(kPeerB, kHandleB, n.udp);
  n.udp->Take(SOCK_ACT_CnntRequest);
  MV_CNNT_RECORD down = Record(SOCK_ACT_CnntReplyDown, kOwnUdp, kPeerB, 0x15 | 0x08 | 0x20, MV_ADDR_TYPE_UDP4);
  // The port differs from kPeerB's 5000, so the target of the next request shows that the address
  // from the reply was used.
  down.dstTunnel = A("198.51.100.20", 5100);
  n.Deliver(0, A("198.51.100.51", 7000), down);  // not the server
  EXPECT_TRUE(n.udp->Take(SOCK_ACT_CnntRequest).empty());
  n.Deliver(0, kSvr, down);
  auto fast = n.udp->Take(SOCK_ACT_CnntRequest);
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_TRUE(Same(fast[0].to, down.dstTunnel));
  EXPECT_EQ(n.Locked([&] { return p->uRemoteType; }), MV_ADDR_TYPE_UDP4);

  MV_CNNT_RECORD reply = fast[0].r;
  reply.action = SOCK_ACT_CnntReply;
  // Together with the 0x15 of the request this gives 0x3F, the flags a full reply carries.
  reply.flags |= 0x2A;
  reply.srcTunnel = kOwnUdp;
  const MV_ADDR from = A("198.51.100.20", 5100);
  n.Deliver(0, from, reply);
  EXPECT_EQ(n.Type(p), MV_ADDR_TYPE_UDP4);
  EXPECT_EQ(n.Trying(p), MV_ADDR_TYPE_NONE);
  EXPECT_TRUE(n.Locked([&] { return Same(p->addrDst, from); }));
  EXPECT_TRUE(WaitFor([&] { return n.owner.Connected(kHandleB); }));
  // A reachable peer that is not trying takes no reply.
  n.Deliver(0, A("192.0.2.66", 1), reply);
  EXPECT_TRUE(n.Locked([&] { return Same(p->addrDst, from); }));
}

TEST(Connect, ARequestIsAnsweredAtOnceAndAnUnreachablePeerIsAskedBack) {
  Node n;
  n.MainUp();
  MV_PEER* p = n.PeerVia(kPeerB, kHandleB, n.udp);
  n.udp->Take(SOCK_ACT_CnntRequest);
  // The port is not the peer's main one, so both the reply and the request back must go to where
  // the request came from.
  const MV_ADDR from = A("198.51.100.20", 5300);
  n.Deliver(0, from, Record(SOCK_ACT_CnntRequest, kPeerB, kOwnUdp, 0x15));
  auto reply = n.udp->Take(SOCK_ACT_CnntReply);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_TRUE(Same(reply[0].to, from));
  EXPECT_EQ(reply[0].r.flags, 0x15 | 0x2A);
  EXPECT_TRUE(Same(reply[0].r.srcTunnel, from));
  EXPECT_TRUE(Same(reply[0].r.dstTunnel, kOwnUdp));
  auto back = n.udp->Take(SOCK_ACT_CnntRequest);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(Same(back[0].to, from));
  // Being asked does not make the peer reachable; that takes a reply to our own request.
  EXPECT_EQ(n.Type(p), MV_ADDR_TYPE_NONE);
}

TEST(Connect, AReachablePeerAskedAgainAfterAMinuteStartsOver) {
  Node n;
  n.MainUp();
  MV_PEER* p = n.PeerVia(kPeerB, kHandleB, n.udp);
  MV_CNNT_RECORD reply = Record(SOCK_ACT_CnntReply, kOwnUdp, kPeerB, 0x3F);
  reply.srcTunnel = kOwnUdp;
  n.Deliver(0, kPeerB, reply);
  ASSERT_EQ(n.Type(p), MV_ADDR_TYPE_UDP4);
  n.tcp->enableOk = false;
  // Asked on a TCP type that cannot come up: no local type is found.
  const MV_CNNT_RECORD down = Record(SOCK_ACT_CnntRequestDown, kPeerB, kOwnUdp, 0x15, MV_ADDR_TYPE_TCP4_V4);
  // After 59 seconds a new request leaves the connection alone; one tick later, at 60, the same
  // record resets it.
  for (int s = 0; s < 59; ++s) n.proc.Tick();
  n.Deliver(0, kSvr, down);
  EXPECT_EQ(n.Type(p), MV_ADDR_TYPE_UDP4);
  n.proc.Tick();
  // Clears older requests, so that the wait below can only be met by one sent after the reset.
  n.udp->Take(SOCK_ACT_CnntRequestUp);
  n.Deliver(0, kSvr, down);
  EXPECT_EQ(n.Type(p), MV_ADDR_TYPE_NONE);
  EXPECT_TRUE(n.udp->WaitSent(SOCK_ACT_CnntRequestUp));  // and it is connected again
  auto answer = n.udp->Take(SOCK_ACT_CnntReplyUp);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back().r.type, MV_ADDR_TYPE_UDP4);  // the main type
}

TEST(Connect, ANewAddressOnTheMainTypeClosesEverySession) {
  Node n;
  n.MainUp();
  MV_PEER* p = n.PeerVia(kPeerB, kHandleB, n.udp);
  const MV_ADDR same = kOwnUdp;
  n.udp->Report(0, &same);
  EXPECT_EQ(n.owner.addrChanges.load(), 0u);
  // Only the port changes, and that alone makes it a new address.
  const MV_ADDR moved = A("198.51.100.7", 40001);
  n.udp->Take(SOCK_ACT_MainRequest);
  n.udp->Report(0, &moved);
  EXPECT_EQ(n.owner.addrChanges.load(), 1u);
  EXPECT_EQ(n.MainType(), MV_ADDR_TYPE_NONE);
  EXPECT_EQ(n.Type(p), MV_ADDR_TYPE_NONE);
  auto again = n.udp->Take(SOCK_ACT_MainRequest);  // the main connection starts over
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(Same(again[0].r.srcMain, moved));
  n.udp->Report(0, nullptr);
  EXPECT_EQ(n.Locked([&] { return n.proc.TypeEntry(0)->uStatus; }), MV_ADDR_STATUS_OFF);
}

TEST(Connect, AFailedConnectMovesToTheNextTypeAtOnce) {
  Node n;
  n.MainUp();
  MV_PEER* p = n.PeerVia(kPeerB, kHandleB, n.udp);
  // UDP4 lasts three seconds, so the fourth tick moves on to type 1.
  for (int s = 0; s < 4; ++s) n.proc.Tick();
  ASSERT_EQ(n.Trying(p), MV_ADDR_TYPE_TCP4_V4);
  // The last argument of 0 reports a failed connect, and the type changes without another tick.
  n.proc.OnConnect(MV_ADDR_TYPE_TCP4_V4, &kPeerB, 0);
  EXPECT_EQ(n.Trying(p), MV_ADDR_TYPE_TCP4_V6);
  n.proc.OnConnect(MV_ADDR_TYPE_UDP4, &kPeerB, 0);  // not the type it tries
  EXPECT_EQ(n.Trying(p), MV_ADDR_TYPE_TCP4_V6);
}

TEST(Connect, OnlyTheRequestToTheServerDecidesWhetherATypeIsTried) {
  Node n;
  n.MainUp();
  n.udp->failPort = kPeerB.port;  // the direct request is lost: still trying UDP
  MV_PEER* p = n.PeerVia(kPeerB, kHandleB, n.udp);
  EXPECT_EQ(n.Trying(p), MV_ADDR_TYPE_UDP4);
  const MV_ADDR c = A("198.51.100.21", 5001);
  // There is one failing port at a time, so direct requests get through again while those to the
  // server fail.
  n.udp->failPort = kSvr.port;  // the server cannot be asked: the next type at once
  MV_PEER* q = n.proc.PeerAdd(&c, 0x10003);
  n.proc.PeerSetAddr(q, &kSvr);
  ASSERT_TRUE(WaitFor([&] { return n.Trying(q) == MV_ADDR_TYPE_TCP4_V4; }));
}

TEST(Connect, ASharedTypeCarriesTheRequestsWhileTheNominalTypeIsTried) {
  Node n;
  n.MainUp();
  n.Locked([&] {
    // Set by hand under the lock, so the shared type counts as ready although no driver enabled
    // it.
    n.proc.TypeEntry(MV_ADDR_TYPE_TCP6_V4)->uStatus = MV_ADDR_STATUS_READY;  // the share of type 1
    return 0;
  });
  MV_PEER* p = n.PeerVia(kPeerB, kHandleB, n.udp);
  for (int s = 0; s < 4; ++s) n.proc.Tick();
  EXPECT_EQ(n.Trying(p), MV_ADDR_TYPE_TCP4_V4);
  EXPECT_FALSE(n.tcp->Take(SOCK_ACT_CnntRequestUp).empty());
  for (auto& e : n.tcp->Enables()) EXPECT_NE(e.first, MV_ADDR_TYPE_TCP4_V4);  // type 1 itself is never enabled
  // The nominal type keeps its own limit: ticks 4 to 13 belong to type 1, and tick 14 moves to
  // type 2.
  for (int s = 0; s < 10; ++s) n.proc.Tick();
  EXPECT_EQ(n.Trying(p), MV_ADDR_TYPE_TCP4_V6);
}
