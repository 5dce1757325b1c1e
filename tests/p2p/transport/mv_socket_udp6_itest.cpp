// The UDP6 driver on ::1: its datagram filter under a recording process, and
// a session between two socket modules over it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "p2p/transport/mv_socket_udp6.h"
#include "tests/p2p/transport/fake_socket_proc.h"
#include "tests/p2p/transport/relay_session.h"
#include "tests/support/loopback_port.h"
#include "tests/support/udp_test_driver.h"

namespace {

using brisca::test::Loopback6;

TEST(SocketUDP6, ServesTypeThreeOnlyAndReportsItsBoundAddress) {
  if (!brisca::test::LoopbackV6Available()) GTEST_SKIP() << "no IPv6 loopback";
  drivtest::FakeSocketProc proc;
  CMVSocketUDP6 d;
  ASSERT_EQ(d.Initialize(&proc, 0, 32, 0), 1u);
  // Port 0 lets the system choose. The report after Enable must then show the real port, which is
  // why it is checked to be nonzero.
  MV_ADDR own = Loopback6(0);
  ASSERT_EQ(d.SetOwnAddr(&own), 1u);
  // The driver refuses an address type it does not serve and stays closed, so the right type can
  // still be enabled afterwards.
  EXPECT_EQ(d.Enable(MV_ADDR_TYPE_TCP4_V4, 1), 0u);
  ASSERT_EQ(d.Enable(MV_ADDR_TYPE_UDP6, 1), 1u);
  proc.Pump(d, 0);
  ASSERT_EQ(proc.updates.size(), 1u);
  EXPECT_TRUE(proc.updates[0].known);
  EXPECT_NE(proc.updates[0].addr.port, 0);
  EXPECT_EQ(proc.sockets.size(), 1u);
  ASSERT_EQ(d.Enable(MV_ADDR_TYPE_UDP6, 0), 1u);
  // The report of the disable arrives only through the pump, as a second update with known false.
  proc.Pump(d, 0);
  EXPECT_TRUE(proc.sockets.empty());
  ASSERT_EQ(proc.updates.size(), 2u);
  EXPECT_FALSE(proc.updates[1].known);
  MV_BUF none{nullptr, 0, 0, 0, 0};
  uint8_t byte = 0;
  none.data = &byte;
  EXPECT_EQ(d.Send(&own, &none, nullptr, 1), -1);
  d.Clean();
}

TEST(SocketUDP6, DropsShortDatagramsAndItsOwnAndHandsUpTheRestWithSecondValueZero) {
  if (!brisca::test::LoopbackV6Available()) GTEST_SKIP() << "no IPv6 loopback";
  drivtest::FakeSocketProc proc;
  CMVSocketUDP6 d;
  ASSERT_EQ(d.Initialize(&proc, 0, 32, 0), 1u);
  MV_ADDR own = Loopback6(0);
  d.SetOwnAddr(&own);
  ASSERT_EQ(d.Enable(MV_ADDR_TYPE_UDP6, 1), 1u);
  proc.Pump(d, 0);
  // Replaces the requested port 0 in own with the bound one. Both the raw socket and the driver's
  // send to itself need it as their destination.
  ASSERT_EQ(d.GetOwnAddr(&own), 1u);

  const int raw = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 me{};
  me.sin6_family = AF_INET6;
  me.sin6_addr = in6addr_loopback;
  ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  socklen_t len = sizeof me;
  // Fetches the port the system gave the raw socket, to be compared with the sender that the
  // driver reports.
  getsockname(raw, reinterpret_cast<sockaddr*>(&me), &len);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  to.sin6_port = htons(own.port);
  const uint8_t three[3] = {1, 2, 3};
  const uint8_t four[4] = {0, 1, 2, 3};
  // Three bytes is one below the minimum; the four-byte datagram sent last is just long enough to
  // be handed up.
  ASSERT_EQ(sendto(raw, three, 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
  uint8_t space[16] = {9, 9, 9, 9, 9, 9, 9, 9};
  MV_BUF self{space, 0, sizeof(space), 8, 0};
  // Eight bytes is long enough, so only the sender's address, the driver's own, can be the reason
  // why this one is dropped.
  ASSERT_EQ(d.Send(&own, &self, nullptr, 1), 8);
  ASSERT_EQ(sendto(raw, four, 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  ASSERT_TRUE(proc.PumpUntil(d, [&] { return !proc.received.empty(); }));
  // The wait ends with the first datagram. These extra rounds give one that should have been
  // dropped the time to show up before the count is checked.
  for (int i = 0; i < 5; ++i) proc.Pump(d, 20);  // whatever else was on its way
  ASSERT_EQ(proc.received.size(), 1u);
  const drivtest::Received& r = proc.received[0];
  EXPECT_EQ(r.type, MV_ADDR_TYPE_UDP6);
  EXPECT_EQ(r.bytes, std::vector<uint8_t>(four, four + 4));
  EXPECT_EQ(r.from.port, ntohs(me.sin6_port));
  EXPECT_EQ(r.from.port2, 0);
  EXPECT_EQ(std::memcmp(r.from.ip, &in6addr_loopback, 16), 0);
  close(raw);
  d.Enable(MV_ADDR_TYPE_UDP6, 0);
  d.Clean();
}

TEST(SocketUDP6, SessionOnLoopbackCarriesData) {
  if (!brisca::test::LoopbackV6Available()) GTEST_SKIP() << "no IPv6 loopback";
  relaytest::Node a(1, MV_ADDR_TYPE_UDP6), b(1, MV_ADDR_TYPE_UDP6);
  for (relaytest::Node* n : {&a, &b}) {
    MV_ADDR own = Loopback6(0);
    n->sock.SetAddr(&own);
  }
  ASSERT_TRUE(a.Start("A"));
  ASSERT_TRUE(b.Start("B"));
  relaytest::Ticks ticks({&a.sock, &b.sock});
  // Node B is bound to a port chosen by the system, so A cannot connect before B has reported its
  // address.
  const MV_ADDR addrB = b.WaitAddr(1, 5000);
  ASSERT_EQ(mvAddrType(&addrB), MV_ADDR_IPV6);
  MV_ADDR peer = addrB;
  a.index = a.sock.Add(&peer, 0, 1);
  ASSERT_GE(a.index.load(), 0);
  ASSERT_TRUE(a.node.WaitFor([&] { return !a.node.Of(MV_SOCK_EVENT_CONNECT).empty(); }, 20000));
  std::vector<std::vector<uint8_t>> sent;
  // The sizes run from 100 to 100 + 19 * 331 = 6389 bytes, and each message is filled with its own
  // number, so a lost, swapped or cut message shows in the comparison.
  for (uint32_t i = 0; i < 20; ++i) {
    std::vector<uint8_t> m(100 + i * 331, static_cast<uint8_t>(i));
    // Send may refuse for the moment. Repeating the same message until it is accepted keeps the
    // order, because the next one is not offered earlier.
    ASSERT_TRUE(relaytest::WaitFor([&] { return a.Send(0, m) > 0; }, 10000));
    sent.push_back(m);
  }
  ASSERT_TRUE(relaytest::WaitFor([&] { return b.Count(0) == sent.size(); }, 20000));
  // The socket modules are still running, so the received messages are read under the node's lock.
  std::lock_guard<std::mutex> g(b.mu);
  EXPECT_TRUE(b.received[0] == sent);
}

}  // namespace
