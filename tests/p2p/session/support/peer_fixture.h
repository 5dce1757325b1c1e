// A server and two clients, alice and bob, logged in over the session fabric.
#pragma once
#include <gtest/gtest.h>

#include "tests/p2p/session/support/test_client.h"

namespace sessiontest {

class LoggedInPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    server.AddUser("alice", "a-pw");
    server.AddUser("bob", "b-pw");
    ASSERT_TRUE(server.Start());
    for (TestClient* c : {&alice, &bob}) {
      ASSERT_TRUE(c->Start());
      ASSERT_NE(c->AddServer(FabricAddr(6000)), 0u);
    }
    ASSERT_TRUE(clock.Run());
    ASSERT_EQ(alice.Login("alice", "a-pw", 1), MV_REQ_LATER);
    ASSERT_EQ(bob.Login("bob", "b-pw", 1), MV_REQ_LATER);
    ASSERT_TRUE(clock.Run());
    ASSERT_EQ(alice.Replies(1).size(), 1u);
    ASSERT_EQ(bob.Replies(1).size(), 1u);
  }
  // alice's peer object for bob, once both are synced.
  uint32_t JoinAliceToBob() {
    const uint32_t peer = alice.node->AddObject("bob", MV_CLASS_PEER, 0, 0x10000);
    EXPECT_TRUE(clock.Run());
    return peer;
  }
  // A message on from's session socket toward its peer object peer, as a
  // forger would send it.
  void RawSend(TestClient& from, uint32_t peer, uint16_t method, uint16_t sub, uint32_t value, const void* data,
               uint32_t size) {
    RawSend(*from.node, peer, method, sub, value, data, size);
  }
  void RawSend(CMVNode& from, uint32_t peer, uint16_t method, uint16_t sub, uint32_t value, const void* data,
               uint32_t size) {
    std::lock_guard<std::recursive_mutex> lock(from.Lock());
    MV_SOCK_IO io{};
    io.uMethod = method;
    io.usSub = sub;
    io.uValue = value;
    io.uSize = size;
    io.pData = static_cast<uint8_t*>(const_cast<void*>(data));
    ASSERT_GT(from.Sockets().Send(from.Peer().PeerSocket(Priv(from, peer)), &io, 0), 0);
  }
  static uint32_t Priv(CMVNode& node, uint32_t object) {
    uint32_t priv = 0;
    node.GetObjectPrivate(object, &priv);
    return priv;
  }
  static uint32_t Priv(TestClient& c, uint32_t object) { return Priv(*c.node, object); }

  SessionFabric fabric;
  TestServer server{fabric, FabricAddr(6000)};
  TestClient alice{fabric, FabricAddr(6001), "alice"};
  TestClient bob{fabric, FabricAddr(6002), "bob"};
  Clock clock{fabric, {&server.Node(), alice.node.get(), bob.node.get()}};
};

}  // namespace sessiontest
