// Clients that meet through a server-role node with the real connect state
// machine: over every relay type through the relay double (TCP and HTTP
// tunnels, through tinyproxy), falling back from UDP to a relay type with the
// relay header, coming back after a relay reset, and over UDP6 on ::1.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "p2p/transport/mv_socket.h"
#include "tests/p2p/transport/relay_session.h"
#include "tests/p2p/transport/session_fakes.h"
#include "tests/p2p/transport/socket_node.h"
#include "tests/support/fake_relay.h"
#include "tests/support/loopback_port.h"
#include "tests/support/tinyproxy.h"
#include "tests/support/udp_test_driver.h"

using brisca::test::FakeRelay;
using brisca::test::TinyProxy;
using relaytest::ProxySetting;
using relaytest::Same;
using relaytest::Ticks;
using relaytest::WaitFor;
using sessiontest::Ev;

namespace {

constexpr uint16_t kNever = 5000;  // a try limit above an hour: the type is skipped

// A socket module with the default connect state machine.
struct Peer {
  Peer(bool server, const MV_ADDR& own, std::vector<uint32_t> skipped = {}) {
    MV_SOCK_PARAM param{};
    param.usServer = server ? 1 : 0;
    for (uint32_t type : skipped) param.usTryLimit[type] = kNever;
    sockettest::Configure(sock, node, param, &own);
    node.onEvent = [this](const Ev& ev) { return OnEvent(ev); };
  }
  ~Peer() { sock.Clean(); }

  bool Start(const char* name) { return sock.Initialize() == 1 && sock.SetSelfName(name) == 1; }
  // Kind 0/1: the UDP4/UDP6 driver's own address; 2: the main address.
  MV_ADDR Address(uint32_t kind) {
    MV_ADDR a{};
    node.WaitFor([&] { return sock.GetAddr(&a, kind) == 1 && a.port != 0; }, 30000);
    return a;
  }
  // Opens a session to addr through target and waits for it to come up.
  int32_t Connect(const MV_ADDR& addr, uint32_t tag, const MV_ADDR* target) {
    return tags.Connect(sock, node, addr, tag, target, 40000);
  }
  // The session a peer opened to this node (the first one, then 1001...).
  int32_t Accepted(uint32_t tag = 1000) {
    int32_t index = -1;
    node.WaitFor(
        [&] {
          index = tags.Find(tag);
          return index >= 0;
        },
        20000);
    return index;
  }

  uint32_t OnEvent(const Ev& ev) {
    tags.OnEvent(sock, ev, [&](uint32_t tag, const uint8_t* data, int32_t n) {
      std::lock_guard<std::mutex> guard(mu);
      received[tag].emplace_back(data, data + n);
    });
    return 1;
  }
  std::vector<std::vector<uint8_t>> Received(uint32_t tag) {
    std::lock_guard<std::mutex> guard(mu);
    return received[tag];
  }

  sessiontest::FakeNode node;
  CMVSocket sock;
  sockettest::TaggedSessions tags;
  std::mutex mu;
  std::map<uint32_t, std::vector<std::vector<uint8_t>>> received;
};

std::vector<std::vector<uint8_t>> Messages(uint32_t seed, int count) {
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> msgs;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> m(1 + rng() % (4 * 1280));
    for (auto& c : m) c = static_cast<uint8_t>(rng());
    msgs.push_back(std::move(m));
  }
  return msgs;
}

// Sends msgs from `from` on session index and checks that `to` got them, whole and in order, under tag.
void Carry(Peer& from, int32_t index, Peer& to, uint32_t tag, uint32_t seed) {
  const auto msgs = Messages(seed, 20);
  for (const auto& m : msgs) {
    ASSERT_TRUE(WaitFor(
        [&] {
          MV_SOCK_IO io{};
          io.uPrio = 1;
          io.uSize = static_cast<uint32_t>(m.size());
          io.pData = const_cast<uint8_t*>(m.data());
          return from.sock.Send(static_cast<uint32_t>(index), &io, 0) > 0;
        },
        20000));
  }
  ASSERT_TRUE(to.node.WaitFor([&] { return to.Received(tag).size() >= msgs.size(); }, 60000));
  EXPECT_TRUE(to.Received(tag) == msgs);
}

MV_RELAY_ITEM RelayItem(uint32_t kind, const std::string& address) {
  MV_RELAY_ITEM item{};
  item.uType = kind;
  std::snprintf(item.szAddr, sizeof(item.szAddr), "%s", address.c_str());
  return item;
}

// A server on UDP4 (UDP6 with peersV6) and a relay whose nodes reach the
// server by UDP.
struct RelayWorld {
  explicit RelayWorld(bool relayV6 = false, bool peersV6 = false)
      : server(true, peersV6 ? brisca::test::Loopback6(0) : brisca::test::Loopback4(0)) {
    EXPECT_TRUE(server.Start("S"));
    svr = server.Address(peersV6 ? MV_ADDR_IPV6 : MV_ADDR_IPV4);
    relay = std::make_unique<FakeRelay>(relayV6, &svr);
  }
  // Starts a client with item as its relay list and this server.
  bool Join(Peer& p, const char* name, const MV_RELAY_ITEM& item) {
    if (p.sock.SetRelayList(&item, 1) != 1 || !p.Start(name)) return false;
    return p.sock.SetSvrAddr(&svr) == 1;
  }
  Peer server;
  MV_ADDR svr{};
  std::unique_ptr<FakeRelay> relay;
};

struct Case {
  const char* name;
  uint32_t tunnel;  // relay list kind: 0 TCP tunnel, 1 HTTP tunnel
  bool proxy;
  bool relayV6;  // the relay on ::1
  bool peersV6;  // server and clients on ::1: the IPv6 relay types
};

class RelayMeeting : public testing::TestWithParam<Case> {};

// Both clients skip UDP (and, for the relay on the other family, the first
// relay type), log in to the server through the relay, meet there
// and carry a session over it.
TEST_P(RelayMeeting, ClientsWithoutUdpMeetAndCarryASession) {
  const Case c = GetParam();
  if ((c.relayV6 || c.peersV6) && !brisca::test::LoopbackV6Available()) GTEST_SKIP() << "no IPv6 loopback";
  RelayWorld w(c.relayV6, c.peersV6);
  std::unique_ptr<TinyProxy> proxy;
  std::unique_ptr<ProxySetting> setting;
  const std::string user(63, 'u'), password = std::string(62, 'p') + "9";
  if (c.proxy) {
    proxy = std::make_unique<TinyProxy>(user, password, std::vector<uint16_t>{w.relay->port()});
    ASSERT_TRUE(proxy->Running()) << proxy->Error();
    setting = std::make_unique<ProxySetting>(proxy->Address(), user, password);
  }
  // IPv4 peers: types 0, 1, 2 in turn (1 with an IPv4 relay); IPv6 peers: 3, 4, 5 (4 with an IPv6 relay).
  std::vector<uint32_t> skipped{c.peersV6 ? MV_ADDR_TYPE_UDP6 : MV_ADDR_TYPE_UDP4};
  if (c.relayV6 != c.peersV6) skipped.push_back(c.peersV6 ? MV_ADDR_TYPE_TCP6_V6 : MV_ADDR_TYPE_TCP4_V4);
  const MV_ADDR own = c.peersV6 ? brisca::test::Loopback6(0) : brisca::test::Loopback4(0);
  const MV_RELAY_ITEM item =
      RelayItem(c.tunnel, c.relayV6 ? "[::1]:" + std::to_string(w.relay->portV6())
                                    : "127.0.0.1:" + std::to_string(w.relay->port()));
  Peer a(false, own, skipped), b(false, own, skipped);
  ASSERT_TRUE(w.Join(a, "A", item));
  ASSERT_TRUE(w.Join(b, "B", item));
  Ticks ticks({&w.server.sock, &a.sock, &b.sock});
  // The main addresses are the relayed ones the server saw.
  const MV_ADDR mainB = b.Address(2);
  ASSERT_NE(a.Address(2).port, 0);
  ASSERT_NE(mainB.port, 0);

  ASSERT_GE(a.Connect(w.svr, 1, nullptr), 0);
  ASSERT_GE(b.Connect(w.svr, 1, nullptr), 0);
  const int32_t ab = a.Connect(mainB, 2, &w.svr);
  ASSERT_GE(ab, 0);
  uint32_t through = 0;
  MV_ADDR main{}, remote{}, target{};
  ASSERT_EQ(a.sock.GetPeerAddrInfo(static_cast<uint32_t>(ab), &through, &main, nullptr, &remote, &target, nullptr), 1u);
  EXPECT_EQ(through, (c.peersV6 ? 40u : 16u) + c.tunnel);  // by the peers' family, not the relay's
  EXPECT_TRUE(Same(remote, mainB));
  EXPECT_TRUE(Same(target, w.svr));

  const int32_t ba = b.Accepted();
  ASSERT_GE(ba, 0);
  Carry(a, ab, b, 1000, 3);
  Carry(b, ba, a, 2, 4);
  if (c.proxy) {
    EXPECT_NE(proxy->Log().find("CONNECT 127.0.0.1:" + std::to_string(w.relay->port())), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Tunnels, RelayMeeting,
                         testing::Values(Case{"Tcp", 0, false, false, false}, Case{"Http", 1, false, false, false},
                                         Case{"TcpThroughProxy", 0, true, false, false},
                                         Case{"HttpThroughProxy", 1, true, false, false},
                                         Case{"IPv4PeersOverIPv6Relay", 0, false, true, false},
                                         Case{"IPv6PeersOverIPv6Relay", 1, false, true, true},
                                         Case{"IPv6PeersOverIPv4Relay", 0, false, false, true}),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A logs in over UDP4; B only through the relay. A's UDP4 datagrams to B's
// relayed address go nowhere, so after its try limit A moves on to the relay
// type, where B sees it at its relayed address: A's packets carry the relay
// header with A's main address, under which B knows it.
// Per family: IPv4 (UDP4 to type 1) and IPv6 (UDP6 to type 4, relay on ::1).
class RelayFallback : public testing::TestWithParam<bool> {};

TEST_P(RelayFallback, UdpThatCannotCarryGivesWayToTheRelayWithTheRelayHeader) {
  const bool v6 = GetParam();
  if (v6 && !brisca::test::LoopbackV6Available()) GTEST_SKIP() << "no IPv6 loopback";
  RelayWorld w(v6, v6);
  const MV_RELAY_ITEM item = RelayItem(0, v6 ? "[::1]:" + std::to_string(w.relay->portV6())
                                             : "127.0.0.1:" + std::to_string(w.relay->port()));
  const MV_ADDR own = v6 ? brisca::test::Loopback6(0) : brisca::test::Loopback4(0);
  Peer a(false, own), b(false, own, {v6 ? MV_ADDR_TYPE_UDP6 : MV_ADDR_TYPE_UDP4});
  ASSERT_TRUE(w.Join(a, "A", item));
  ASSERT_TRUE(w.Join(b, "B", item));
  Ticks ticks({&w.server.sock, &a.sock, &b.sock});
  const MV_ADDR mainA = a.Address(2), mainB = b.Address(2);
  ASSERT_NE(mainA.port, 0);
  ASSERT_NE(mainB.port, 0);
  EXPECT_TRUE(Same(mainA, a.Address(v6 ? MV_ADDR_IPV6 : MV_ADDR_IPV4)));  // A is on UDP
  ASSERT_GE(a.Connect(w.svr, 1, nullptr), 0);
  ASSERT_GE(b.Connect(w.svr, 1, nullptr), 0);

  const int32_t ab = a.Connect(mainB, 2, &w.svr);
  ASSERT_GE(ab, 0);
  uint32_t through = 0;
  MV_ADDR local{}, remote{};
  ASSERT_EQ(a.sock.GetPeerAddrInfo(static_cast<uint32_t>(ab), &through, nullptr, &local, &remote, nullptr, nullptr), 1u);
  EXPECT_EQ(through, v6 ? 40u : 16u);  // the TCP tunnel
  EXPECT_TRUE(Same(remote, mainB));
  EXPECT_FALSE(Same(local, mainA));  // A's relayed address

  const int32_t ba = b.Accepted();
  ASSERT_GE(ba, 0);
  MV_ADDR main{};
  remote = MV_ADDR{};
  ASSERT_EQ(b.sock.GetPeerAddrInfo(static_cast<uint32_t>(ba), nullptr, &main, nullptr, &remote, nullptr, nullptr), 1u);
  EXPECT_TRUE(Same(main, mainA));    // known by the header's address
  EXPECT_TRUE(Same(remote, local));  // reached at A's relayed one
  Carry(a, ab, b, 1000, 5);
  Carry(b, ba, a, 2, 6);
}

INSTANTIATE_TEST_SUITE_P(Families, RelayFallback, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "IPv6" : "IPv4"; });

// The relay resets every tunnel: the clients lose their relayed addresses,
// and new sessions find the relay again, log in on new addresses and meet
// again.
TEST(RelayFailure, ClientsComeBackAfterTheRelayResets) {
  RelayWorld w;
  const MV_RELAY_ITEM item = RelayItem(0, "127.0.0.1:" + std::to_string(w.relay->port()));
  Peer a(false, brisca::test::Loopback4(0), {MV_ADDR_TYPE_UDP4}), b(false, brisca::test::Loopback4(0), {MV_ADDR_TYPE_UDP4});
  ASSERT_TRUE(w.Join(a, "A", item));
  ASSERT_TRUE(w.Join(b, "B", item));
  Ticks ticks({&w.server.sock, &a.sock, &b.sock});
  const MV_ADDR oldA = a.Address(2), oldB = b.Address(2);
  ASSERT_GE(a.Connect(w.svr, 1, nullptr), 0);
  ASSERT_GE(b.Connect(w.svr, 1, nullptr), 0);
  const int32_t ab = a.Connect(oldB, 2, &w.svr);
  ASSERT_GE(ab, 0);
  ASSERT_GE(b.Accepted(), 0);
  Carry(a, ab, b, 1000, 9);

  w.relay->ResetAll();
  // Talking to the server again brings the main connections back on new relayed addresses.
  ASSERT_GE(a.Connect(w.svr, 3, nullptr), 0);
  ASSERT_GE(b.Connect(w.svr, 3, nullptr), 0);
  const MV_ADDR newA = a.Address(2), newB = b.Address(2);
  EXPECT_FALSE(Same(newA, oldA));
  EXPECT_FALSE(Same(newB, oldB));
  const int32_t ab2 = a.Connect(newB, 4, &w.svr);
  ASSERT_GE(ab2, 0);
  const int32_t ba2 = b.Accepted(1001);
  ASSERT_GE(ba2, 0);
  Carry(a, ab2, b, 1001, 10);
  Carry(b, ba2, a, 4, 11);
}

// Two clients and a server on ::1 only: the main connections and the meeting
// run on UDP6.
TEST(Udp6Meeting, ClientsOnIPv6LoopbackMeetThroughTheServer) {
  if (!brisca::test::LoopbackV6Available()) GTEST_SKIP() << "no IPv6 loopback";
  const MV_ADDR own = brisca::test::Loopback6(0);
  Peer server(true, own), a(false, own), b(false, own);
  ASSERT_TRUE(server.Start("S"));
  const MV_ADDR svr = server.Address(MV_ADDR_IPV6);
  for (Peer* p : {&a, &b}) {
    ASSERT_TRUE(p->Start(p == &a ? "A" : "B"));
    p->sock.SetSvrAddr(&svr);
  }
  Ticks ticks({&server.sock, &a.sock, &b.sock});
  const MV_ADDR mainB = b.Address(2);
  EXPECT_EQ(mvAddrType(&mainB), MV_ADDR_IPV6);
  EXPECT_TRUE(Same(mainB, b.Address(MV_ADDR_IPV6)));
  ASSERT_GE(a.Connect(svr, 1, nullptr), 0);
  ASSERT_GE(b.Connect(svr, 1, nullptr), 0);
  const int32_t ab = a.Connect(mainB, 2, &svr);
  ASSERT_GE(ab, 0);
  uint32_t through = 0;
  MV_ADDR remote{};
  ASSERT_EQ(a.sock.GetPeerAddrInfo(static_cast<uint32_t>(ab), &through, nullptr, nullptr, &remote, nullptr, nullptr), 1u);
  EXPECT_EQ(through, 32u);
  EXPECT_TRUE(Same(remote, mainB));
  const int32_t ba = b.Accepted();
  ASSERT_GE(ba, 0);
  Carry(a, ab, b, 1000, 7);
  Carry(b, ba, a, 2, 8);
}

}  // namespace
