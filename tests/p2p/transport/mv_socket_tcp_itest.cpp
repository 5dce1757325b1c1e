// Sessions between two socket modules whose TCP drivers reach each other
// through the relay double, directly or through tinyproxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/p2p/transport/relay_session.h"
#include "tests/support/fake_relay.h"
#include "tests/support/tinyproxy.h"

using brisca::test::FakeRelay;
using brisca::test::TinyProxy;
using relaytest::Node;
using relaytest::ProxySetting;
using relaytest::Ticks;
using relaytest::WaitFor;

namespace {

// Runs nodes whose TCP drivers meet through a FakeRelay and checks that messages arrive intact,
// that the relay search gets past silent or refusing hops as far as it can, and that a reset relay
// is reached again. Pair sets the relay lists while it is built, Connect starts both nodes and
// opens the session, and Exchange then needs that session. Tests change timing between
// construction and Connect, before the nodes start. Received messages are shared with the running
// nodes and are read under each node's mu.
const std::string kUser(63, 'u');
const std::string kPassword = std::string(62, 'p') + "9";

MV_RELAY_ITEM Relay(uint32_t type, uint16_t port) {
  MV_RELAY_ITEM item{};
  item.uType = type;
  std::snprintf(item.szAddr, sizeof(item.szAddr), "127.0.0.1:%u", port);
  return item;
}

struct Pair {
  explicit Pair(const std::vector<MV_RELAY_ITEM>& relays, uint16_t ring = 0)
      : a(0, MV_ADDR_TYPE_TCP4_V4, ring), b(0, MV_ADDR_TYPE_TCP4_V4, ring) {
    for (Node* n : {&a, &b}) {
      // A constructor cannot use the ASSERT macros, which return from the function, so a failure
      // is recorded and construction goes on.
      EXPECT_EQ(n->sock.SetRelayList(relays.data(), static_cast<uint32_t>(relays.size())), 1u);
    }
  }
  // Starts both, waits for their relayed addresses and opens the session a -> b.
  void Connect(int ms = 20000) {
    ASSERT_TRUE(a.Start("A"));
    ASSERT_TRUE(b.Start("B"));
    // Both relayed addresses must be known first, because a opens the session to b's.
    addrA = a.WaitAddr(2, ms);
    addrB = b.WaitAddr(2, ms);
    ASSERT_NE(mvAddrType(&addrA), MV_ADDR_NONE);
    ASSERT_NE(mvAddrType(&addrB), MV_ADDR_NONE);
    a.index = a.sock.Add(&addrB, 0, 1);
    ASSERT_GE(a.index.load(), 0);
    ASSERT_TRUE(a.node.WaitFor([&] { return !a.node.Of(MV_SOCK_EVENT_CONNECT).empty(); }, ms));
  }
  // Messages both ways, checked byte for byte.
  void Exchange(uint32_t count) {
    // The fixed seed gives the same messages on each run, with lengths from 1 to 6000, so none is
    // empty.
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> toB, toA;
    for (uint32_t i = 0; i < count; ++i) {
      std::vector<uint8_t> m(1 + rng() % 6000);
      for (auto& c : m) c = static_cast<uint8_t>(rng());
      toB.push_back(m);
      // The copy in toB is already made. Reversing m gives the other direction the same length
      // but, in general, different bytes, so swapped directions would show.
      std::reverse(m.begin(), m.end());
      toA.push_back(m);
    }
    // Connect waits for the connect event on a alone, so b may not have its session index yet.
    ASSERT_TRUE(b.node.WaitFor([&] { return b.index.load() >= 0; }, 10000));
    for (uint32_t i = 0; i < count; ++i) {
      // Send may refuse a message for a while, so the same one is retried until accepted, which
      // keeps the order. The first argument is the key it is filed under at the receiver: 1 for a
      // to b, 2 for b to a.
      ASSERT_TRUE(WaitFor([&] { return a.Send(1, toB[i]) > 0; }, 10000));
      ASSERT_TRUE(WaitFor([&] { return b.Send(2, toA[i]) > 0; }, 10000));
    }
    ASSERT_TRUE(WaitFor([&] { return b.Count(1) == count && a.Count(2) == count; }, 30000));
    std::lock_guard<std::mutex> ga(a.mu);
    std::lock_guard<std::mutex> gb(b.mu);
    EXPECT_TRUE(b.received[1] == toB);
    EXPECT_TRUE(a.received[2] == toA);
  }

  Node a, b;
  MV_ADDR addrA{}, addrB{};
};

struct Case {
  const char* name;
  uint32_t relayType;  // 0 TCP tunnel, 1 HTTP tunnel
  bool proxy;
};

class RelaySession : public testing::TestWithParam<Case> {};

TEST_P(RelaySession, CarriesMessagesBothWays) {
  const Case c = GetParam();
  // Locals are destroyed in reverse order, so the ticks stop first, then the nodes go, and the
  // proxy and relay they connect to go last.
  FakeRelay relay;
  std::unique_ptr<TinyProxy> proxy;
  std::unique_ptr<ProxySetting> setting;
  if (c.proxy) {
    proxy = std::make_unique<TinyProxy>(kUser, kPassword, std::vector<uint16_t>{relay.port()});
    ASSERT_TRUE(proxy->Running()) << proxy->Error();
    setting = std::make_unique<ProxySetting>(proxy->Address(), kUser, kPassword);
  }
  Pair pair({Relay(c.relayType, relay.port())});
  Ticks ticks({&pair.a.sock, &pair.b.sock});
  pair.Connect();
  // A failed ASSERT inside Connect leaves only Connect, so the test has to stop itself before
  // using a missing session.
  if (HasFatalFailure()) return;
  // The relay gave out its own addresses, and each node learnt its own.
  EXPECT_EQ(ntohl(pair.addrA.ip[3]) & 0xFFFFFF00u, 0xC0000200u);
  EXPECT_EQ(mvAddrType(&pair.addrA), MV_ADDR_IPV4);
  pair.Exchange(30);
  if (c.relayType == 1) {
    // GET legs first, then each POST echoes the cookie of its node's GET response.
    int posts = 0;
    for (const std::string& head : relay.Heads()) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      if (head.rfind("POST / HTTP/1.1\r\n", 0) == 0) {
        ++posts;
        EXPECT_NE(head.find("Content-Length:1000000000000\r\n"), std::string::npos);
      }
    }
    // Each of the two nodes needs at least one POST leg.
    EXPECT_GE(posts, 2);
  }
  if (c.proxy) {
    // Messages would also arrive if a node went straight to the relay, so the proxy's log has to
    // show the CONNECT.
    EXPECT_NE(proxy->Log().find("CONNECT 127.0.0.1:" + std::to_string(relay.port())), std::string::npos);
    EXPECT_EQ(proxy->Log().find(kPassword), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Tunnels, RelaySession,
                         testing::Values(Case{"Tcp", 0, false}, Case{"TcpThroughProxy", 0, true},
                                         Case{"Http", 1, false}, Case{"HttpThroughProxy", 1, true}),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Per tunnel kind: a relay that accepts and never answers, listed first.
class SilentRelay : public testing::TestWithParam<uint32_t> {};

TEST_P(SilentRelay, IsLeftForTheNext) {
  const uint32_t kind = GetParam();
  FakeRelay silent;
  silent.SetMute(true);
  FakeRelay relay;
  Pair pair({Relay(kind, silent.port()), Relay(kind, relay.port())});
  for (Node* n : {&pair.a, &pair.b}) n->tcp->timing.tunnel.readySec = 10;
  Ticks ticks({&pair.a.sock, &pair.b.sock});
  pair.Connect();
  if (HasFatalFailure()) return;
  // Two accepts are the least if both nodes tried the silent relay before moving on; zero nodes
  // shows that neither got an address there.
  EXPECT_GE(silent.Accepted(), 2u);
  EXPECT_EQ(silent.Nodes(), 0u);
  pair.Exchange(5);
}

INSTANTIATE_TEST_SUITE_P(RelaySearch, SilentRelay, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<uint32_t>& i) { return i.param == 0 ? "Tcp" : "Http"; });

TEST(RelaySearch, ProxyThatNeverAnswersIsGivenUpAndTriedAgain) {
  // A muted relay double plays the proxy here: it accepts connections and sends no answer.
  FakeRelay silentProxy;
  silentProxy.SetMute(true);
  FakeRelay relay;
  ProxySetting setting("127.0.0.1:" + std::to_string(silentProxy.port()), kUser, kPassword);
  Node n(0, MV_ADDR_TYPE_TCP4_V4);
  n.tcp->timing.tunnel.readySec = 10;
  const std::vector<MV_RELAY_ITEM> relays{Relay(0, relay.port())};
  ASSERT_EQ(n.sock.SetRelayList(relays.data(), 1), 1u);
  ASSERT_TRUE(n.Start("N"));
  // Connected to the proxy, the tunnel waits for an answer that never comes,
  // gives up, and the search starts over.
  ASSERT_TRUE(WaitFor([&] { return silentProxy.Accepted() >= 3; }, 40000));
  MV_ADDR main{};
  n.sock.GetAddr(&main, 2);
  EXPECT_EQ(mvAddrType(&main), MV_ADDR_NONE);
  // The working relay stays untouched, so a node with a dead proxy does not go around it.
  EXPECT_EQ(relay.Accepted(), 0u);
}

TEST(RelaySearch, ProxyRefusingTheCredentialsLeavesTheRelayUnreached) {
  FakeRelay relay;
  TinyProxy proxy(kUser, kPassword, {relay.port()});
  ASSERT_TRUE(proxy.Running()) << proxy.Error();
  ProxySetting setting(proxy.Address(), kUser, "wrong");
  Node n(0, MV_ADDR_TYPE_TCP4_V4);
  const std::vector<MV_RELAY_ITEM> relays{Relay(0, relay.port())};
  ASSERT_EQ(n.sock.SetRelayList(relays.data(), 1), 1u);
  ASSERT_TRUE(n.Start("N"));
  // The proxy turns down every attempt, and the node keeps trying; the relay never sees one.
  auto attempts = [&] {
    // Each call searches a new copy of the log and resumes one past the last match, so a request
    // is counted once. The counter n hides the node n inside this lambda.
    const std::string log = proxy.Log();
    size_t n = 0;
    for (size_t at = log.find("Request (file descriptor"); at != std::string::npos;
         at = log.find("Request (file descriptor", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return attempts() >= 3; }, 20000)) << proxy.Log();
  MV_ADDR main{};
  n.sock.GetAddr(&main, 2);
  EXPECT_EQ(mvAddrType(&main), MV_ADDR_NONE);
  EXPECT_EQ(relay.Accepted(), 0u);
}

TEST(RelayTransfer, SqueezedSendBufferKeepsFiftyMegabytesExact) {
  FakeRelay relay;
  Pair pair({Relay(0, relay.port())}, 256);
  // Together with the ring argument of 256 this has to be in place before Connect starts the
  // nodes.
  for (Node* n : {&pair.a, &pair.b}) n->tcp->timing.tunnel.sendBuf = 2048;
  Ticks ticks({&pair.a.sock, &pair.b.sock});
  pair.Connect();
  if (HasFatalFailure()) return;
  constexpr uint64_t kTotal = 50ull << 20;
  constexpr uint32_t kMessage = 40000;
  std::vector<uint8_t> sent;
  sent.reserve(kTotal);
  std::mt19937 rng(11);
  std::vector<uint8_t> m;
  while (sent.size() < kTotal) {
    // The last message is cut to fit: 52428800 bytes make 1310 messages of 40000 and one of 28800.
    m.resize(std::min<uint64_t>(kMessage, kTotal - sent.size()));
    for (auto& c : m) c = static_cast<uint8_t>(rng());
    ASSERT_TRUE(WaitFor([&] { return pair.a.Send(0, m) > 0; }, 30000));
    // Appended only after Send has accepted it, so retries do not duplicate bytes in the reference
    // copy.
    sent.insert(sent.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(WaitFor([&] { return pair.b.Bytes() == kTotal; }, 240000)) << pair.b.Bytes();
  std::vector<uint8_t> got;
  got.reserve(kTotal);
  {
    std::lock_guard<std::mutex> g(pair.b.mu);
    // The parts are joined before comparing, so this checks the bytes and their order but not the
    // message boundaries, which Exchange does check.
    for (const auto& part : pair.b.received[0]) got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(got == sent);
}

TEST(RelayFailure, ResetRelayIsReachedAgain) {
  FakeRelay relay;
  Pair pair({Relay(0, relay.port())});
  Ticks ticks({&pair.a.sock, &pair.b.sock});
  pair.Connect();
  if (HasFatalFailure()) return;
  // Taken before the reset, so the wait below sees a new drop even if some had been counted
  // earlier.
  const uint32_t drops = pair.a.connect->drops.load();
  relay.ResetAll();
  // The address goes, the search starts again and the relay hands out a new one.
  ASSERT_TRUE(WaitFor([&] { return pair.a.connect->drops.load() > drops; }, 10000));
  ASSERT_TRUE(WaitFor([&] { return relay.Nodes() >= 4; }, 20000));
  // The waits for the drop and the new logins come first; until the drop a still holds its old
  // address, and WaitAddr could return that one.
  MV_ADDR now = pair.a.WaitAddr(2, 20000);
  EXPECT_NE(mvAddrType(&now), MV_ADDR_NONE);
  EXPECT_FALSE(relaytest::Same(now, pair.addrA));
}

}  // namespace
