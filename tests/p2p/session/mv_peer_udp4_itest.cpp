// A server node and two client nodes over real UDP on 127.0.0.1, each on its
// own socket module with the UDP4 driver and the connect state machine: the
// clients log in, find each other through the server, call, send messages
// and carry data on every priority.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "p2p/transport/mv_timer.h"
#include "tests/p2p/session/support/test_client.h"
#include "tests/support/wait_for.h"

namespace {

using namespace sessiontest;
using Lock = std::lock_guard<std::recursive_mutex>;

constexpr char kLoopback[] = "0:0:0:127.0.0.1:0:0";
constexpr uint32_t kSession = 0x10002;

using brisca::test::WaitFor;

struct TimerService {
  TimerService() { ok = mvTimerInit(16) == 1; }
  ~TimerService() { mvTimerCleanup(); }
  bool ok;
};

class PeerOverUdp4 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(timers.ok);
    server.AddUser("alice", "a-pw", MvLoginProof::kDigest);
    server.AddUser("bob", "b-pw");
    ASSERT_EQ(server.Node().SetAddr(kLoopback), 1u);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(WaitFor([&] {
      Lock lock(server.Node().Lock());
      return server.Node().Sockets().GetAddr(&svr, MV_ADDR_IPV4) == 1 && svr.port != 0;
    }));
    // bob answers calls (set before its node runs).
    bob.owner.answer = [&](const OwnerCall& c) {
      if (c.word != MV_METH_PEER_CALL) return 0;
      bob.node->ObjectReply(bob.node->FindObject("bob"), 0, "pong", 0, c.reply_handle);
      return -1;
    };
    for (TestClient* c : {&alice, &bob}) {
      ASSERT_EQ(c->node->SetAddr(kLoopback), 1u);
      ASSERT_TRUE(c->Start());
    }
  }
  void TearDown() override {
    // Clients first: the server outlives their logouts.
    alice.node->Clean();
    bob.node->Clean();
    server.Node().Clean();
  }
  static uint32_t LoginError(TestClient& c) {
    const auto r = c.Replies(1);
    return r.empty() ? 0xFFFFFFFFu : r[0].word;
  }

  TimerService timers;
  TestServer server{std::make_unique<CMVSessionSockets>()};
  TestClient alice{std::make_unique<CMVSessionSockets>()};
  TestClient bob{std::make_unique<CMVSessionSockets>()};
  MV_ADDR svr{};
};

TEST_F(PeerOverUdp4, TwoClientsLogInFindEachOtherCallAndCarryDataOnEveryPriority) {
  // alice logs in with the digest, bob with the plain password.
  ASSERT_NE(alice.AddServer(svr, 0x10002 | MV_PEER_FLAG_DIGEST), 0u);
  ASSERT_NE(bob.AddServer(svr), 0u);
  ASSERT_EQ(alice.Login("alice", "a-pw", 1), MV_REQ_LATER);
  ASSERT_EQ(bob.Login("bob", "b-pw", 1), MV_REQ_LATER);
  ASSERT_TRUE(WaitFor([&] { return !alice.Replies(1).empty() && !bob.Replies(1).empty(); }));
  EXPECT_EQ(LoginError(alice), 0u);
  EXPECT_EQ(LoginError(bob), 0u);
  ASSERT_EQ(alice.Status(alice.server), MV_PEER_ONLINE);
  ASSERT_EQ(bob.Status(bob.server), MV_PEER_ONLINE);
  EXPECT_NE(server.Node().FindObject("alice"), 0u);
  EXPECT_NE(server.Node().FindObject("bob"), 0u);

  // alice asks for bob's status and reaches him through the server.
  const uint32_t toBob = alice.node->AddObject("bob", MV_CLASS_PEER, 0, 0x10000);
  ASSERT_NE(toBob, 0u);
  uint32_t toAlice = 0;
  ASSERT_TRUE(WaitFor([&] {
    toAlice = bob.node->FindObject("alice");
    return alice.Status(toBob) == MV_PEER_ONLINE && toAlice != 0 && bob.Status(toAlice) == MV_PEER_ONLINE;
  }));
  {
    // Met through the server, then straight to bob's own UDP port.
    MV_ADDR bobAddr{}, remote{}, target{};
    Lock bobLock(bob.node->Lock());
    ASSERT_EQ(bob.node->Sockets().GetAddr(&bobAddr, MV_ADDR_IPV4), 1u);
    Lock lock(alice.node->Lock());
    uint32_t priv = 0;
    alice.node->GetObjectPrivate(toBob, &priv);
    const uint32_t sock = alice.node->Peer().PeerSocket(priv);
    ASSERT_EQ(alice.node->Sockets().GetPeerAddrInfo(sock, nullptr, nullptr, nullptr, &remote, &target, nullptr), 1u);
    EXPECT_EQ(target.port, svr.port);
    EXPECT_EQ(remote.port, bobAddr.port);
    EXPECT_NE(remote.port, svr.port);
  }

  // A call to bob, a call to the server, a message to bob.
  ASSERT_EQ(alice.node->ObjectRequest(toBob, MV_METH_PEER_CALL, "ping", 0, 0x301), MV_REQ_LATER);
  ASSERT_EQ(alice.node->ObjectRequest(alice.server, MV_METH_PEER_CALL, "hello", 0, 0x302), MV_REQ_LATER);
  ASSERT_EQ(alice.node->ObjectRequest(toBob, MV_METH_PEER_MESSAGE, "abc", 3, 0), 0u);
  ASSERT_TRUE(WaitFor([&] {
    return !alice.Replies(0x301).empty() && !alice.Replies(0x302).empty() &&
           !bob.ExtRequests(MV_METH_PEER_MESSAGE).empty();
  }));
  EXPECT_EQ(alice.Replies(0x301)[0].word, 0u);
  EXPECT_EQ(alice.Replies(0x301)[0].data, std::string("pong\0", 5));
  EXPECT_EQ(alice.Replies(0x302)[0].data, std::string("re:hello\0", 9));
  const auto msg = bob.ExtRequests(MV_METH_PEER_MESSAGE)[0];
  EXPECT_EQ(msg.data, "abc");
  EXPECT_EQ(msg.param, toAlice);

  // A data object on both ends; messages on all four priorities, byte-exact
  // and in order within each priority.
  const uint32_t atBob = bob.node->AddObject("DAT:1/1", MV_CLASS_DATA, toAlice, kSession);
  ASSERT_NE(atBob, 0u);
  const uint32_t atAlice = alice.node->AddObject("DAT:1/1", MV_CLASS_DATA, toBob, kSession);
  ASSERT_NE(atAlice, 0u);
  ASSERT_TRUE(WaitFor([&] {
    Lock lock(alice.node->Lock());
    return alice.node->RemoteIdGet(atAlice, toBob) != 0;
  }));

  std::mt19937 rng(11);
  std::array<std::vector<std::string>, 4> sent, got;
  for (int i = 0; i < 25; ++i) {
    for (uint32_t prio = 0; prio < 4; ++prio) {
      std::string m(1 + rng() % 6000, '\0');
      for (char& ch : m) ch = static_cast<char>(rng());
      sent[prio].push_back(std::move(m));
    }
  }
  std::string buf(64 * 1024, '\0');
  auto drain = [&] {
    for (;;) {
      MV_DATA_BUF_IO r{buf.data(), static_cast<uint32_t>(buf.size()), 4, 0};
      if (bob.node->ObjectRequest(atBob, MV_METH_DATA_READ, &r, sizeof(r), 0) != 0) return;
      ASSERT_LT(r.uPrio, 4u);
      got[r.uPrio].push_back(buf.substr(0, r.uSize));
    }
  };
  std::array<size_t, 4> next{};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool left = true; left;) {
    left = false;
    for (uint32_t prio = 0; prio < 4; ++prio) {
      if (next[prio] == sent[prio].size()) continue;
      left = true;
      MV_DATA_BUF_IO w{};
      std::string& m = sent[prio][next[prio]];
      w.pData = m.data();
      w.uSize = static_cast<uint32_t>(m.size());
      w.uPrio = prio;
      const uint32_t r = alice.node->ObjectRequest(atAlice, MV_METH_DATA_WRITE, &w, sizeof(w), 0);
      if (r == 0) {
        ++next[prio];
      } else {
        ASSERT_EQ(r, 19u) << "only a full window holds a write back";
      }
    }
    drain();
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "writes stalled";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(WaitFor([&] {
    drain();
    size_t n = 0;
    for (const auto& g : got) n += g.size();
    return n >= 100;
  }, 60000));
  for (uint32_t prio = 0; prio < 4; ++prio) EXPECT_TRUE(got[prio] == sent[prio]) << "priority " << prio;
}

}  // namespace
