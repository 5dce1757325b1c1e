/*
 * Calls the IMVClassProc interface of a running node the way an attached class would, and checks
 * results and refusals. Two nodes on one in-memory fabric are joined as peers; one sends with
 * PeerSend and the other takes the message with PeerReceive. Direct calls on the interface are
 * made while the lock of that node is held. The last test builds a node by hand to see what its
 * destructor does.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "tests/p2p/session/support/test_node.h"

namespace {

using namespace sessiontest;
using Lock = std::lock_guard<std::recursive_mutex>;

class NodeClassProc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    // Each id is valid only in the node that holds it: peerB is a's object for b, and peerA is b's
    // object for a.
    std::tie(peerB, peerA) = JoinPeers(a, "b", b, "a");
    ASSERT_TRUE(RunUntilIdle(fabric, {a.node.get(), b.node.get()}));
    data = a.node->AddObject("data", MV_CLASS_DATA, peerB, 0);
    group = a.node->AddObject("group", MV_CLASS_GROUP, 0, 0);
  }

  SessionFabric fabric;
  TestNode a{fabric, 3001, "a"}, b{fabric, 3002, "b"};
  uint32_t peerA = 0, peerB = 0, data = 0, group = 0;
};

TEST_F(NodeClassProc, PeerOperationsRefuseWhatIsNoPeer) {
  Lock lock(a.node->Lock());
  IMVClassProc* p = a.Proc();
  EXPECT_EQ(p->PeerStatus(data), 3u);
  EXPECT_EQ(p->PeerStatus(group), 3u);
  EXPECT_EQ(p->PeerStatus(peerB), 2u) << "connected";
  EXPECT_EQ(p->PeerStatus(0x7FFF0001), 0u);
  EXPECT_EQ(p->PeerStamp(data, 5), 0u);
  EXPECT_EQ(p->PeerSendRemain(data, 0), -3);
  EXPECT_EQ(p->PeerRecvRemain(group, 0), -3);
  // Two refusals are told apart: -4 for a bad buffer, here null data with size 4 or a receive size
  // of 0, and -3 for an object that is no peer.
  EXPECT_EQ(p->PeerSend(peerB, nullptr, 1, 1, 0, 0, nullptr, nullptr, 4, 0), -4);
  EXPECT_EQ(p->PeerSend(data, nullptr, 1, 1, 0, 0, nullptr, "x", 1, 0), -3);
  char buf[8];
  EXPECT_EQ(p->PeerReceive(peerB, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, buf, 0, 0), -4);
  EXPECT_EQ(p->PeerReceive(data, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, buf, 8, 0), -3);

  uint8_t out[40];
  // The fill pattern makes a stray write visible: after the refusal of a 31-byte buffer, out[0]
  // must still be 0xAB and outSize still 31.
  std::memset(out, 0xAB, sizeof(out));
  uint32_t outSize = 31;
  EXPECT_EQ(p->PeerDigestMake(peerB, "pw", 2, out, &outSize), 0u);
  EXPECT_EQ(outSize, 31u);
  EXPECT_EQ(out[0], 0xAB) << "nothing written";
  EXPECT_EQ(p->PeerDigestCheck(peerB, "pw", 2, out, 31), 0u);

  MV_ADDR own{};
  own.ip[3] = 0x0200000A;
  own.port = 77;
  a.sockets->SetAddr(&own);
  MV_ADDR got{};
  ASSERT_EQ(p->PeerAddr(data, &got), 1u);
  EXPECT_EQ(std::memcmp(&got, &own, sizeof(MV_ADDR)), 0) << "the node's own address for other objects";
  EXPECT_EQ(p->PeerCount(), a.param.uPeerMax);
  EXPECT_EQ(p->Reserved(), 0u);
}

TEST_F(NodeClassProc, PeerSendAndReceiveCarryTheMessageFields) {
  uint32_t prio = 2, room = 0;
  {
    // The inner block drops a's lock before b's is taken, so this test never holds both node
    // locks.
    Lock lock(a.node->Lock());
    ASSERT_EQ(a.Proc()->PeerSend(peerB, &prio, 0x00090001, 41, 3, 0x1234, &room, "hello", 5, 0), 5);
  }
  EXPECT_EQ(prio, 2u);
  EXPECT_EQ(room, 15u);
  Lock lock(b.node->Lock());
  EXPECT_EQ(b.Proc()->PeerRecvRemain(peerA, 2), 5);
  // The starting values differ from the expected ones, so each check proves that PeerReceive wrote
  // the field. The zeroed buf supplies the terminator, as only 5 bytes are sent.
  uint32_t rprio = 4, object = 0, method = 0xFFFF, sub = 0, value = 0, left = 9;
  char buf[16] = {};
  ASSERT_EQ(b.Proc()->PeerReceive(peerA, &rprio, &object, &method, &sub, &value, &left, buf, sizeof(buf), 0), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(rprio, 2u);
  EXPECT_EQ(object, 0x00090001u);
  EXPECT_EQ(method, 41u);
  EXPECT_EQ(sub, 3u);
  EXPECT_EQ(value, 0x1234u);
  EXPECT_EQ(left, 0u);
}

TEST(NodeLifetime, TheDestructorCleansAStartedNode) {
  SessionFabric fabric;
  // The class is declared outside the block because the node's destructor still calls it. Nothing
  // here cleans the node explicitly, so the one clean comes from the destructor.
  RecordingClass outlives;
  {
    auto ep = fabric.Endpoint(FabricAddr(4000));
    CMVNode node(std::move(ep));
    node.AttachClass(&outlives, MV_CLASS_DATA, 2);
    MV_NODE_PARAM param = SmallParam();
    ASSERT_EQ(node.Initialize(0, nullptr, &param), 1u);
    ASSERT_NE(node.AddObject("x", MV_CLASS_DATA, 0, 0), 0u);
  }
  EXPECT_EQ(outlives.cleans, 1u);
}

}  // namespace
