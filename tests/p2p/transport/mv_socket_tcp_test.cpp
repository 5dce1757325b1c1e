// The TCP driver under a recording socket process, against the relay double
// and listeners that never complete a connect.
#include "p2p/transport/mv_socket_tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/p2p/transport/fake_socket_proc.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_relay.h"
#include "tests/support/loopback_port.h"

namespace {

using brisca::test::FakeRelay;
using drivtest::FakeSocketProc;

MV_RELAY RelayAt(uint32_t type, uint16_t port, bool v6 = false) {
  MV_RELAY r{};
  r.uType = type;
  if (v6) {
    r.addr.ip[3] = htonl(1);
  } else {
    r.addr.ip[3] = htonl(INADDR_LOOPBACK);
  }
  r.addr.port = port;
  return r;
}

// Looks through the address types the recording process has collected. An empty list passes as
// well, so the check only says something after the driver has been pumped.
bool NoTypeSix(const FakeSocketProc& p) {
  for (uint32_t t : p.types) {
    if (t >= MV_ADDR_TYPE_NONE) return false;
  }
  return true;
}

// Searches the whole history of updates, not just the last one, which lets it serve as a PumpUntil
// condition. An update without the known flag does not count, even if its address and port match.
bool Reported(const FakeSocketProc& p, uint32_t type, const MV_ADDR& a) {
  for (const auto& u : p.updates) {
    if (u.type == type && u.known && std::memcmp(u.addr.ip, a.ip, 16) == 0 && u.addr.port == a.port) return true;
  }
  return false;
}

// Declares proc before d, so the driver is destroyed first and the process whose pointer it got in
// Initialize outlives it. Clean runs in the destructor body, while both members still exist.
struct Driver {
  Driver() { EXPECT_EQ(d.Initialize(&proc, 0, 32, 0), 1u); }
  ~Driver() { d.Clean(); }
  FakeSocketProc proc;
  CMVSocketTCP d;
};

TEST(SocketTCP, EnableChoosesOneRelayFamilyAndKeepsItWhileASideIsOn) {
  Driver x;
  EXPECT_EQ(x.d.Enable(MV_ADDR_TYPE_UDP6, 1), 0u);
  EXPECT_EQ(x.d.Enable(MV_ADDR_TYPE_UDP4, 1), 0u);
  // This first success fixes the relay family to IPv4. Later calls are measured against it:
  // TCP6_V4 can join, while the two V6 types are refused until both sides are off again.
  ASSERT_EQ(x.d.Enable(MV_ADDR_TYPE_TCP4_V4, 1), 1u);
  EXPECT_EQ(x.d.Enable(MV_ADDR_TYPE_TCP6_V6, 1), 0u);  // needs an IPv6 relay family
  ASSERT_EQ(x.d.Enable(MV_ADDR_TYPE_TCP6_V4, 1), 1u);
  EXPECT_EQ(x.d.Enable(MV_ADDR_TYPE_TCP6_V4, 1), 1u);
  ASSERT_EQ(x.d.Enable(MV_ADDR_TYPE_TCP4_V4, 0), 1u);
  EXPECT_EQ(x.d.Family(), MV_RELAY_FAMILY_V4);  // the IPv6 side still runs on it
  EXPECT_EQ(x.d.Enable(MV_ADDR_TYPE_TCP4_V6, 1), 0u);
  ASSERT_EQ(x.d.Enable(MV_ADDR_TYPE_TCP6_V4, 0), 1u);
  EXPECT_EQ(x.d.Family(), MV_RELAY_FAMILY_NONE);
  EXPECT_EQ(x.d.Enable(MV_ADDR_TYPE_TCP4_V6, 1), 1u);  // either family again
  x.proc.Pump(x.d, 0);
  EXPECT_TRUE(NoTypeSix(x.proc));
  // A failed post is a failed enable and leaves no family behind.
  Driver y;
  y.proc.postOk = false;
  EXPECT_EQ(y.d.Enable(MV_ADDR_TYPE_TCP4_V4, 1), 0u);
  EXPECT_EQ(y.d.Family(), MV_RELAY_FAMILY_NONE);
}

TEST(SocketTCP, TunnelComesUpAndReportsTheRelayedAddresses) {
  FakeRelay relay;
  Driver x;
  x.proc.relays = {RelayAt(0, relay.port())};
  ASSERT_EQ(x.d.Enable(MV_ADDR_TYPE_TCP4_V4, 1), 1u);
  uint8_t space[64] = {};
  // The payload is 8 bytes at offset 24 of a 64-byte space.
  MV_BUF b{space, 24, sizeof space, 8, 0};
  const MV_ADDR peer = FakeRelay::RelayedV4(9);
  EXPECT_EQ(x.d.Send(&peer, &b, nullptr, 1), -1);  // nothing is connected yet
  // Enable only posts a message, so the state changes here and not in the call above. Both sends
  // return -1, before the tunnel is opened and while it is still being tried.
  x.proc.Deliver(x.d);                             // the first message opens the tunnel
  EXPECT_EQ(x.d.Trying(), MV_TUNNEL_KIND_TCP);
  EXPECT_EQ(x.d.Send(&peer, &b, nullptr, 1), -1);  // still trying
  ASSERT_TRUE(x.proc.PumpUntil(x.d, [&] { return Reported(x.proc, MV_ADDR_TYPE_TCP4_V4, FakeRelay::RelayedV4(1)); }));
  EXPECT_EQ(x.d.Current(), MV_TUNNEL_KIND_TCP);
  // The second side joins the tunnel that is already up, and the relay's IPv6 address for the same
  // node number 1 is then reported.
  ASSERT_EQ(x.d.Enable(MV_ADDR_TYPE_TCP6_V4, 1), 1u);
  ASSERT_TRUE(x.proc.PumpUntil(x.d, [&] { return Reported(x.proc, MV_ADDR_TYPE_TCP6_V4, FakeRelay::RelayedV6(1)); }));
  uint32_t through = 0;
  MV_ADDR a1{}, a2{}, a3{};
  ASSERT_EQ(x.d.GetPeerInfo(&peer, &through, &a1, &a2, &a3), 1u);
  EXPECT_EQ(through, 16u);
  // Switching the IPv4 side off leaves the tunnel to the IPv6 side.
  ASSERT_EQ(x.d.Enable(MV_ADDR_TYPE_TCP4_V4, 0), 1u);
  // A few extra pumps give a wrong teardown time to show. The same IPv4 peer is still reachable
  // afterwards, but its through value moves from 16 to 40 because only the IPv6 side is left.
  for (int i = 0; i < 5; ++i) x.proc.Pump(x.d, 5);
  EXPECT_EQ(x.d.Current(), MV_TUNNEL_KIND_TCP);
  EXPECT_FALSE(x.proc.sockets.empty());
  ASSERT_EQ(x.d.GetPeerInfo(&peer, &through, &a1, &a2, &a3), 1u);
  EXPECT_EQ(through, 40u);
  ASSERT_EQ(x.d.Enable(MV_ADDR_TYPE_TCP6_V4, 0), 1u);
  // With both sides off, a single pump is enough to drop the tunnel and its socket, and
  // GetPeerInfo then fails.
  x.proc.Pump(x.d, 0);
  EXPECT_EQ(x.d.Current(), MV_TUNNEL_KIND_NONE);
  EXPECT_TRUE(x.proc.sockets.empty());
  EXPECT_TRUE(NoTypeSix(x.proc));
  EXPECT_EQ(x.d.GetPeerInfo(&peer, &through, &a1, &a2, &a3), 0u);
}

TEST(SocketTCP, HttpRelayCountsAsThroughSeventeen) {
  FakeRelay relay;
  Driver x;
  x.proc.relays = {RelayAt(1, relay.port())};
  ASSERT_EQ(x.d.Enable(MV_ADDR_TYPE_TCP4_V4, 1), 1u);
  ASSERT_TRUE(x.proc.PumpUntil(x.d, [&] { return Reported(x.proc, MV_ADDR_TYPE_TCP4_V4, FakeRelay::RelayedV4(1)); }));
  EXPECT_EQ(x.d.Current(), MV_TUNNEL_KIND_HTTP);
  uint32_t through = 0;
  MV_ADDR a1{}, a2{}, a3{};
  // A null peer is accepted here and still yields the through value and the relayed address in a1.
  ASSERT_EQ(x.d.GetPeerInfo(nullptr, &through, &a1, &a2, &a3), 1u);
  EXPECT_EQ(through, 17u);
  const MV_ADDR relayed = FakeRelay::RelayedV4(1);
  EXPECT_EQ(std::memcmp(&a1, &relayed, sizeof a1), 0);
}

TEST(SocketTCP, IPv4PeerThroughAnIPv6RelayArrivesAsTypeTwo) {
  if (!brisca::test::LoopbackV6Available()) GTEST_SKIP() << "no IPv6 loopback";
  FakeRelay relay(true);
  Driver a, b;
  for (Driver* x : {&a, &b}) {
    x->proc.relays = {RelayAt(0, relay.portV6(), true)};
    ASSERT_EQ(x->d.Enable(MV_ADDR_TYPE_TCP4_V6, 1), 1u);
    // Waits for two things: the driver calling its tunnel current and the relay counting the node.
    // The count must reach 1 for a and 2 for b, so both are known to the relay before b sends.
    ASSERT_TRUE(x->proc.PumpUntil(
        x->d, [&] { return x->d.Current() == MV_TUNNEL_KIND_TCP && relay.Nodes() >= (x == &a ? 1u : 2u); }));
  }
  ASSERT_TRUE(a.proc.PumpUntil(a.d, [&] { return !a.proc.updates.empty(); }));
  // The address the relay gave to a is the destination for b. Its type must be TCP4_V6 in the
  // address report and again on the packet that arrives.
  const MV_ADDR to = a.proc.updates.back().addr;
  EXPECT_EQ(a.proc.updates.back().type, MV_ADDR_TYPE_TCP4_V6);
  uint8_t space[64] = {0, 1, 2, 3, 4, 5, 6, 7};
  MV_BUF m{space, 0, sizeof space, 8, 0};
  ASSERT_EQ(b.d.Send(&to, &m, nullptr, 1), 8);
  ASSERT_TRUE(a.proc.PumpUntil(a.d, [&] { return !a.proc.received.empty(); }));
  EXPECT_EQ(a.proc.received[0].type, MV_ADDR_TYPE_TCP4_V6);
  EXPECT_EQ(a.proc.received[0].bytes, std::vector<uint8_t>(space, space + 8));
  EXPECT_TRUE(NoTypeSix(a.proc) && NoTypeSix(b.proc));
}

TEST(SocketTCP, RelayThatNeverConnectsIsGivenUpAtTheFourthTickAndTriedAgain) {
  brisca::test::HangingListener hanging;
  Driver x;
  x.proc.relays = {RelayAt(0, hanging.port())};
  ASSERT_EQ(x.d.Enable(MV_ADDR_TYPE_TCP4_V4, 1), 1u);
  x.proc.Pump(x.d, 0);
  ASSERT_EQ(x.proc.sockets.size(), 1u);
  for (int tick = 1; tick <= 3; ++tick) {
    x.d.TimerProc(0);
    x.proc.Pump(x.d, 0);
    EXPECT_EQ(x.proc.sockets.size(), 1u) << tick;
  }
  // Read just before the fourth tick, so the difference of 3 belongs to that tick alone. The same
  // tick ends with nothing being tried; the restart waits for the fifth.
  const uint32_t asks = x.proc.relayAsks;
  x.d.TimerProc(0);  // fourth tick: given up; the HTTP and WebSocket kinds find nothing
  EXPECT_TRUE(x.proc.sockets.empty());
  EXPECT_EQ(x.proc.relayAsks, asks + 3);
  EXPECT_EQ(x.d.Trying(), MV_TUNNEL_KIND_NONE);
  x.d.TimerProc(0);  // and the next one starts over with the TCP relay
  EXPECT_EQ(x.proc.sockets.size(), 1u);
  EXPECT_EQ(x.d.Trying(), MV_TUNNEL_KIND_TCP);
}

TEST(SocketTCP, RefusedRelayIsUnregisteredAndTheNextOneTriedAtOnce) {
  brisca::test::ClosedLoopbackPort closed;
  FakeRelay relay;
  Driver x;
  x.proc.relays = {RelayAt(0, closed.port()), RelayAt(0, relay.port())};
  ASSERT_EQ(x.d.Enable(MV_ADDR_TYPE_TCP4_V4, 1), 1u);
  // No timer tick: the refused connect alone moves the search on.
  ASSERT_TRUE(x.proc.PumpUntil(x.d, [&] { return Reported(x.proc, MV_ADDR_TYPE_TCP4_V4, FakeRelay::RelayedV4(1)); }));
  // One socket is left, the working relay's. If the refused one were still registered, there would
  // be two.
  EXPECT_EQ(x.proc.sockets.size(), 1u);
  EXPECT_EQ(x.d.Current(), MV_TUNNEL_KIND_TCP);
}

TEST(SocketTCP, HttpRelayBecomesCurrentWhenItsSecondLegConnects) {
  FakeRelay relay;
  Driver x;
  x.proc.relays = {RelayAt(1, relay.port())};
  ASSERT_EQ(x.d.Enable(MV_ADDR_TYPE_TCP4_V4, 1), 1u);
  x.proc.Deliver(x.d);
  ASSERT_EQ(x.proc.sockets.size(), 2u);
  // Only the GET leg's connect is reported: still trying.
  MV_SOCK_FD get = 0;
  // An HTTP tunnel registers two sockets after the first message, told apart by the leg stored in
  // param.
  for (const auto& [fd, s] : x.proc.sockets) {
    if (s.param == MV_TUNNEL_LEG_GET) get = fd;
  }
  // Calling SelectProc by hand reports one leg alone. A pump could report both connects in one go,
  // and the state in between would never be seen.
  x.d.SelectProc(get, MV_SEL_WRITE, MV_TUNNEL_LEG_GET, 0);
  EXPECT_EQ(x.d.Current(), MV_TUNNEL_KIND_NONE);
  ASSERT_TRUE(x.proc.PumpUntil(x.d, [&] { return x.d.Current() == MV_TUNNEL_KIND_HTTP; }));
}

}  // namespace
