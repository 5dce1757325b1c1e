// A server-role node and two client nodes on 127.0.0.1, each a socket module
// with its real socket process, connect state machine and UDP4 driver: the
// clients reach the server, meet through it and run a session.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "p2p/transport/mv_socket.h"
#include "tests/p2p/transport/session_fakes.h"
#include "tests/p2p/transport/socket_node.h"
#include "tests/support/udp_test_driver.h"

using sessiontest::Ev;
using sessiontest::FakeNode;
using sockettest::Ticks;

namespace {

struct Node {
  explicit Node(bool server) {
    MV_SOCK_PARAM param{};
    param.usServer = server ? 1 : 0;
    const MV_ADDR own = brisca::test::Loopback4(0);
    sockettest::Configure(sock, node, param, &own);
    node.onEvent = [this](const Ev& ev) { return OnEvent(ev); };
  }
  ~Node() { sock.Clean(); }

  // The own UDP4 address once the driver reported it.
  MV_ADDR Address() {
    MV_ADDR a{};
    node.WaitFor([&] { return sock.GetAddr(&a, MV_ADDR_IPV4) == 1 && a.port != 0; }, 10000);
    return a;
  }
  bool MainUp() {
    return node.WaitFor(
        [&] {
          MV_ADDR a{};
          return sock.GetAddr(&a, MV_ADDR_NONE) == 1 && a.port != 0;
        },
        20000);
  }
  // Opens a session to addr (through target when set) and waits for it.
  int32_t Connect(MV_ADDR addr, uint32_t tag, const MV_ADDR* target = nullptr) {
    return tags.Connect(sock, node, addr, tag, target, 30000);
  }

  uint32_t OnEvent(const Ev& ev) {
    tags.OnEvent(sock, ev, [&](uint32_t, const uint8_t* data, int32_t n) {
      std::lock_guard<std::mutex> guard(mu);
      received.emplace_back(data, data + n);
    });
    return 1;
  }
  size_t Received() {
    std::lock_guard<std::mutex> guard(mu);
    return received.size();
  }

  FakeNode node;
  CMVSocket sock;
  sockettest::TaggedSessions tags;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> received;
};

}  // namespace

TEST(Udp4Loopback, TwoClientsMeetThroughTheServerAndRunASession) {
  Node server(true), a(false), b(false);
  ASSERT_EQ(server.sock.Initialize(), 1u);
  ASSERT_EQ(server.sock.SetSelfName("S"), 1u);
  const MV_ADDR svr = server.Address();
  ASSERT_NE(svr.port, 0);
  for (Node* c : {&a, &b}) {
    ASSERT_EQ(c->sock.Initialize(), 1u);
    ASSERT_EQ(c->sock.SetSelfName(c == &a ? "A" : "B"), 1u);
    c->sock.SetSvrAddr(&svr);
  }
  ASSERT_TRUE(a.MainUp());
  ASSERT_TRUE(b.MainUp());
  Ticks ticks({&server.sock, &a.sock, &b.sock});

  // Both log in to the server, which thereby knows them.
  ASSERT_GE(a.Connect(svr, 1), 0);
  ASSERT_GE(b.Connect(svr, 1), 0);
  ASSERT_TRUE(server.node.WaitFor([&] { return server.node.Of(MV_SOCK_EVENT_CONNECT).size() >= 2; }, 20000));

  // A reaches B through the server.
  const MV_ADDR bAddr = b.Address();
  const int32_t ab = a.Connect(bAddr, 2, &svr);
  ASSERT_GE(ab, 0);
  ASSERT_TRUE(b.node.WaitFor([&] { return b.node.Of(MV_SOCK_EVENT_CONNECT).size() >= 2; }, 20000));
  MV_ADDR main{}, remote{}, target{};
  ASSERT_EQ(a.sock.GetPeerAddrInfo(static_cast<uint32_t>(ab), nullptr, &main, nullptr, &remote, &target, nullptr), 1u);
  EXPECT_EQ(target.port, svr.port);  // met through the server
  EXPECT_EQ(remote.port, bAddr.port);  // and then straight to B

  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> msgs;
  for (int i = 0; i < 30; ++i) {
    std::vector<uint8_t> m(1 + rng() % (4 * 1280));
    for (auto& c : m) c = static_cast<uint8_t>(rng());
    msgs.push_back(std::move(m));
  }
  for (size_t i = 0; i < msgs.size();) {
    MV_SOCK_IO io{};
    io.uPrio = 1;
    io.uSize = static_cast<uint32_t>(msgs[i].size());
    io.pData = msgs[i].data();
    const int32_t r = a.sock.Send(static_cast<uint32_t>(ab), &io, 0);
    ASSERT_GE(r, 0);
    if (r > 0) {
      ++i;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(b.node.WaitFor([&] { return b.Received() >= msgs.size(); }, 60000));
  std::lock_guard<std::mutex> guard(b.mu);
  EXPECT_TRUE(b.received == msgs);
  char name[16];
  const int32_t ba = b.tags.Find(1000);  // the session A opened
  EXPECT_EQ(b.sock.GetPeerName(static_cast<uint32_t>(ba), name, sizeof(name)), 1u);
  EXPECT_STREQ(name, "A");
}
