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
  uint32_t Priv(TestClient& c, uint32_t object) {
    uint32_t priv = 0;
    c.node->GetObjectPrivate(object, &priv);
    return priv;
  }

  SessionFabric fabric;
  TestServer server{fabric, FabricAddr(6000)};
  TestClient alice{fabric, FabricAddr(6001), "alice"};
  TestClient bob{fabric, FabricAddr(6002), "bob"};
  Clock clock{fabric, {&server.Node(), alice.node.get(), bob.node.get()}};
};

}  // namespace sessiontest
