/*
 * Drives multicast units on node a, whose peers B and C are joined to real nodes while E and F
 * have no session, so sends to them fail. A unit is allocated for an owner object with a target
 * list, sent, and then reported to the owner's class through onHandle as acknowledgements,
 * time-outs or discards. Holding acknowledgements in the fabric keeps a unit pending, and
 * TimerTick moves time on by steps. Unit handles go stale once freed, even if the record is used
 * again.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "tests/p2p/session/support/engine_log_capture.h"
#include "tests/p2p/session/support/group_records.h"
#include "tests/p2p/session/support/test_node.h"

namespace {

using namespace sessiontest;
using Lock = std::lock_guard<std::recursive_mutex>;

// Sets up the three nodes and the peers on a. Everything under test happens on a; b and c only
// receive and acknowledge.
class NodeMcast : public ::testing::Test {
 protected:
  void SetUp() override {
    for (TestNode* n : {&a, &b, &c}) ASSERT_TRUE(n->Start());
    // JoinPeers returns a handle for each side. Only the one valid on a is kept, since the targets
    // are a's own objects.
    std::tie(peerB, std::ignore) = JoinPeers(a, "B", b, "A");
    std::tie(peerC, std::ignore) = JoinPeers(a, "C", c, "A");
    peerE = a.node->AddObject("E", MV_CLASS_PEER, 0, 0);  // no session: sends fail
    peerF = a.node->AddObject("F", MV_CLASS_PEER, 0, 0);
    owner = a.node->AddObject("owner", MV_CLASS_DATA, 0, 0);
    Lock lock(a.node->Lock());
    // The receivers' ids of the owner, as sync would have told them.
    for (uint32_t p : {peerB, peerC, peerE, peerF}) a.node->RemoteIdSet(owner, 0x00050001, p);
    a.data.Clear();
  }
  // Some tests end with acknowledgements still held, so holding is switched off before the nodes
  // are destroyed.
  void TearDown() override { fabric.HoldAcks(false); }
  bool Run() { return RunUntilIdle(fabric, {a.node.get(), b.node.get(), c.node.get()}); }
  IMVClassProc* P() { return a.Proc(); }
  // Allocates a unit for method 40 with user value 0x77, which MCastGetInfo must give back. A from
  // of 0 stands for the fixture's owner.
  uint32_t Alloc(std::vector<uint32_t> targets, uint32_t timeout = 3, uint32_t from = 0) {
    Lock lock(a.node->Lock());
    return P()->MCastAlloc(from != 0 ? from : owner, 40, 1, targets.data(), static_cast<uint32_t>(targets.size()),
                           0, timeout, 0x77);
  }
  // Returns the number of targets the send failed for, or 0xFFFFFFFF if the unit is stale. A
  // nonzero single limits the send to that target.
  uint32_t Send(uint32_t unit, uint32_t single = 0, uint32_t flags = 0) {
    Lock lock(a.node->Lock());
    return P()->MCastSend(unit, 0, "message", 7, single, flags);
  }
  std::vector<ClassCall> Handles() { return a.data.Of(ClassCall::kHandle); }
  // MCastGetInfo accepts null for outputs that are not wanted, which makes it a plain test of
  // whether the handle is live.
  bool Valid(uint32_t unit) {
    Lock lock(a.node->Lock());
    return P()->MCastGetInfo(unit, nullptr, nullptr, nullptr, nullptr) == 1;
  }

  SessionFabric fabric;
  // Declared after fabric, so the nodes are destroyed before the fabric they run on.
  TestNode a{fabric, 2001, "a"}, b{fabric, 2002, "b"}, c{fabric, 2003, "c"};
  uint32_t peerB = 0, peerC = 0, peerE = 0, peerF = 0, owner = 0;
};

TEST_F(NodeMcast, PerTargetResultsAndTheFinalAcknowledgement) {
  const uint32_t unit = Alloc({peerB, peerC, peerE});
  ASSERT_NE(unit, 0u);
  EXPECT_EQ(Send(unit), 1u) << "one failed target";
  ASSERT_TRUE(Run());
  const auto h = Handles();
  // E failed at the send, and the final event does not wait for it: B, C and the closing call with
  // peer 0 make three.
  ASSERT_EQ(h.size(), 3u) << "each acknowledging peer, then once more with peer 0";
  EXPECT_EQ(h[0].a, MV_MCAST_EVENT_ACK);
  EXPECT_EQ(h[0].d, peerB);
  EXPECT_EQ(h[0].b, 1u) << "with a copy of the result";
  EXPECT_EQ(h[1].d, peerC);
  EXPECT_EQ(h[2].d, 0u);
  EXPECT_EQ(h[2].c, unit);

  Lock lock(a.node->Lock());
  uint32_t handles[3] = {peerB, peerE, peerF};
  MV_MCAST_RESULT res[3];
  uint32_t count = 3;
  // Mode 0 looks up the handles passed in and fills res in the same order. Mode 1, used below,
  // instead writes the failed targets into the handle array, and mode 2 is refused.
  ASSERT_EQ(P()->MCastGetResult(unit, handles, res, &count, 0), 1u);
  EXPECT_EQ(res[0].iAnswer, 7);
  EXPECT_EQ(res[0].uSent, 7u);
  EXPECT_EQ(res[0].uAcked, 7u);
  EXPECT_EQ(res[0].uRemain, 15u);
  EXPECT_LT(res[1].iAnswer, 1);
  EXPECT_EQ(res[1].uRemain, 0u);
  EXPECT_EQ(res[2].iAnswer, 0) << "not a target: zeros";
  uint32_t failed[32];
  // Holds the room in the array on the way in and the number of entries written on the way out: 32
  // becomes 1.
  count = 32;
  ASSERT_EQ(P()->MCastGetResult(unit, failed, nullptr, &count, 1), 1u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(failed[0], peerE);
  EXPECT_EQ(P()->MCastGetResult(unit, failed, nullptr, &count, 2), 0u);
  uint32_t ownerOut = 0, method = 0, priv = 0, value = 0;
  ASSERT_EQ(P()->MCastGetInfo(unit, &ownerOut, &method, &priv, &value), 1u);
  EXPECT_EQ(ownerOut, owner);
  EXPECT_EQ(method, 40u);
  EXPECT_EQ(value, 0x77u);
}

TEST_F(NodeMcast, ASingleTargetOfFourCompletesTheUnit) {
  const uint32_t unit = Alloc({peerB, peerC, peerE, peerF});
  // Only C is tried, so E and F do not count as failures, and its one acknowledgement is enough
  // for the closing event although the unit has four targets.
  EXPECT_EQ(Send(unit, peerC), 0u);
  ASSERT_TRUE(Run());
  const auto h = Handles();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].d, peerC);
  EXPECT_EQ(h[1].d, 0u);
}

TEST_F(NodeMcast, FailedListsAreCappedAndInTargetOrder) {
  std::vector<uint32_t> many;
  // The list alternates E, F, E, F. Repeated targets are kept and counted one by one, hence 40
  // failures from two peers.
  for (int i = 0; i < 40; ++i) many.push_back(i % 2 == 0 ? peerE : peerF);
  const uint32_t unit = Alloc(many);
  EXPECT_EQ(Send(unit), 40u);
  Lock lock(a.node->Lock());
  uint32_t failed[40];
  uint32_t count = 32;
  ASSERT_EQ(P()->MCastGetResult(unit, failed, nullptr, &count, 1), 1u);
  ASSERT_EQ(count, 32u);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(failed[i], many[i]);
  // The cap of 32 concerns only the list handed out; the send still counts all 40.
  EXPECT_EQ(P()->MCastSend(unit, 0, "x", 1, 0, 0), 40u);
}

TEST_F(NodeMcast, TimeOuts) {
  fabric.HoldAcks(true);
  // The return value tells the node what to do with the unit: 1 frees it, 0 keeps it.
  a.data.onHandle = [](uint32_t, uint32_t event, const MV_MCAST_RESULT*, uint32_t, uint32_t) {
    return event == MV_MCAST_EVENT_TIMEOUT ? 1u : 0u;
  };
  const uint32_t now = Alloc({peerB}, 0);
  const uint32_t second = Alloc({peerB}, 1);
  const uint32_t never = Alloc({peerB}, 429496729);
  const uint32_t idle = Alloc({peerB}, 0);  // never sent: not pending
  for (uint32_t u : {now, second, never}) ASSERT_EQ(Send(u), 0u);
  ASSERT_TRUE(Run());
  TimerTick tick(*a.node);
  ASSERT_TRUE(tick.Steps(1));
  auto h = Handles();
  ASSERT_EQ(h.size(), 1u) << "a time-out of 0 fires at the next step";
  EXPECT_EQ(h[0].a, MV_MCAST_EVENT_TIMEOUT);
  EXPECT_EQ(h[0].c, now);
  EXPECT_FALSE(Valid(now)) << "the class answered 1";
  // A second is ten steps. One step has passed, these eight bring it to nine with nothing due, and
  // the tenth fires the unit with a time-out of 1.
  ASSERT_TRUE(tick.Steps(8));
  EXPECT_EQ(Handles().size(), 1u);
  ASSERT_TRUE(tick.Steps(1));
  ASSERT_EQ(Handles().size(), 2u);
  EXPECT_EQ(Handles()[1].c, second);
  ASSERT_TRUE(tick.Steps(50));
  EXPECT_EQ(Handles().size(), 2u) << "429496729 s is no time-out, and an unsent unit never times out";
  EXPECT_TRUE(Valid(never));
  EXPECT_TRUE(Valid(idle));
}

TEST_F(NodeMcast, ADiscardedBlockReachesTheOwner) {
  fabric.HoldAcks(true);
  const uint32_t unit = Alloc({peerB});
  ASSERT_EQ(Send(unit), 0u);
  uint32_t privB = 0;
  // The private value of a peer object is the key to its peer record, from which PeerSocket gets
  // the socket to delete. The unacknowledged block goes with the socket, and the owner gets a
  // single discard event with no closing call.
  a.node->GetObjectPrivate(peerB, &privB);
  a.sockets->Delete(a.node->Peer().PeerSocket(privB));
  ASSERT_TRUE(Run());
  const auto h = Handles();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].a, MV_MCAST_EVENT_DISCARD);
  EXPECT_EQ(h[0].c, unit);
}

TEST_F(NodeMcast, AClassFreeingAndReusingTheUnitInsideOnHandleKeepsItsNewUnit) {
  // Leave one free unit: the one under test comes back as the class's new unit.
  std::vector<uint32_t> held;
  // Runs uMCastMax - 1 times, so exactly one unit is left for the allocation below.
  for (uint32_t i = 0; i + 1 < a.param.uMCastMax; ++i) held.push_back(Alloc({peerB}));
  const uint32_t unit = Alloc({peerB, peerC});
  ASSERT_NE(unit, 0u);
  EngineLogCapture log;
  EXPECT_EQ(Alloc({peerB}), 0u);
  EXPECT_EQ(log.Count("Node: Alloc mcast: No free mcast unit!"), 1);
  uint32_t fresh = 0;
  a.data.onHandle = [&](uint32_t, uint32_t, const MV_MCAST_RESULT*, uint32_t u, uint32_t) -> uint32_t {
    // Acts on the first event of the unit under test only. Later events, including those for the
    // new unit, must not free or allocate again.
    if (u != unit || fresh != 0) return 0;
    P()->MCastFree(u);
    const uint32_t target = peerC;
    fresh = P()->MCastAlloc(owner, 41, 0, &target, 1, 0, 3, 0);
    // Asks the node to free the unit just handled, which the class has already done. The node must
    // notice that the handle is stale, or it would free the new unit in the same record.
    return 1;
  };
  ASSERT_EQ(Send(unit), 0u);
  ASSERT_TRUE(Run());
  ASSERT_NE(fresh, 0u);
  // The upper 16 bits of a handle are the record index. The lower bits differ after reuse, which
  // is how the old handle is recognised.
  EXPECT_EQ(fresh >> 16, unit >> 16) << "the same record";
  EXPECT_TRUE(Valid(fresh)) << "the node did not free it again";
  EXPECT_FALSE(Valid(unit));
  EXPECT_EQ(Send(unit), 0xFFFFFFFFu) << "a stale unit";
}

TEST_F(NodeMcast, DoneCountsOvershootAndLargeTargetLists) {
  const uint32_t unit = Alloc({peerB});
  ASSERT_EQ(Send(unit), 0u);
  // One target but two sends gives two acknowledgements, so the done count goes from 1 to 2, past
  // the target count of 1. Both must trigger the closing event.
  ASSERT_EQ(Send(unit), 0u);
  ASSERT_TRUE(Run());
  int finals = 0;
  for (const ClassCall& h : Handles()) finals += h.d == 0 ? 1 : 0;
  EXPECT_EQ(finals, 2) << "a second acknowledgement past the target count completes again";

  // 65520 targets is the largest list accepted. Allocation sends nothing, so the missing session
  // of E does not matter here.
  EXPECT_NE(Alloc(std::vector<uint32_t>(65520, peerE)), 0u);
  EngineLogCapture log;
  EXPECT_EQ(Alloc(std::vector<uint32_t>(65521, peerE)), 0u);
  EXPECT_EQ(log.Count("Node: Alloc mcast: Attach object failed!"), 1);
}

TEST_F(NodeMcast, TargetsFromTheOwnersGroupAndRetarget) {
  const uint32_t group = a.node->AddObject("group", MV_CLASS_GROUP, 0, 0);
  const uint32_t members[] = {peerB, peerC, peerE};
  const auto list = MemberListRecord(1, {{"B", 0}, {"C", 0}, {"E", 0}});
  // The list names members B, C and E, which the group resolves to a's peer objects. It has to be
  // in place before units take their targets from the group.
  ASSERT_EQ(a.node->ObjectRequest(group, MV_METH_GROUP_MEMBERLIST, list.data(), static_cast<uint32_t>(list.size()), 0),
            0u);
  const uint32_t inGroup = a.node->AddObject("inGroup", MV_CLASS_DATA, group, 0);
  const uint32_t atPeer = a.node->AddObject("atPeer", MV_CLASS_DATA, peerC, 0);
  const uint32_t alone = a.node->AddObject("alone", MV_CLASS_DATA, 0, 0);
  Lock lock(a.node->Lock());
  auto peersOf = [&](uint32_t unit) {
    uint32_t out[8];
    uint32_t n = 8;
    EXPECT_EQ(P()->MCastGetPeer(unit, out, &n), 1u);
    return std::vector<uint32_t>(out, out + n);
  };
  // Mode 0 uses the list as given, or the owner's group if the list is empty. Mode 1 keeps the
  // group members that are listed, mode 2 those that are not: from B, C, E with the list C, F they
  // give C, and B and E.
  auto alloc = [&](uint32_t from, std::vector<uint32_t> list, uint8_t mode) {
    return P()->MCastAlloc(from, 40, 0, list.empty() ? nullptr : list.data(), static_cast<uint32_t>(list.size()),
                           mode, 3, 0);
  };
  EXPECT_EQ(peersOf(alloc(inGroup, {}, 0)), (std::vector<uint32_t>{peerB, peerC, peerE}));
  EXPECT_EQ(peersOf(alloc(inGroup, {peerC, peerF}, 1)), (std::vector<uint32_t>{peerC}));
  EXPECT_EQ(peersOf(alloc(inGroup, {peerC, peerF}, 2)), (std::vector<uint32_t>{peerB, peerE}));
  EXPECT_EQ(peersOf(alloc(inGroup, {peerF}, 0)), (std::vector<uint32_t>{peerF}));
  EXPECT_EQ(peersOf(alloc(atPeer, {}, 0)), (std::vector<uint32_t>{peerC}));
  EXPECT_EQ(peersOf(alloc(group, {}, 0)), (std::vector<uint32_t>{peerB, peerC, peerE})) << "its own members";
  EXPECT_EQ(peersOf(alloc(peerB, {}, 0)), (std::vector<uint32_t>{peerB})) << "a peer sends to itself";
  // With neither a list nor a group there are no targets, so no unit is made.
  EXPECT_EQ(alloc(alone, {}, 0), 0u);

  const uint32_t unit = alloc(alone, {peerB}, 0);
  EXPECT_EQ(P()->MCastRetarget(unit, members, 3, 1), 0u);
  // Replaces the whole target list, so B alone becomes B, C, E.
  EXPECT_EQ(P()->MCastRetarget(unit, members, 3, 0), 1u);
  EXPECT_EQ(peersOf(unit), (std::vector<uint32_t>{peerB, peerC, peerE}));
  const uint32_t second = alloc(alone, {peerC}, 0);
  // The units of one object form a chain in the order of allocation: 0 steps forward, 1 steps
  // back, and the ends give 0. GetObjectInfo returns its first unit.
  EXPECT_EQ(P()->MCastNext(unit, 0), second);
  EXPECT_EQ(P()->MCastNext(second, 1), unit);
  EXPECT_EQ(P()->MCastNext(second, 0), 0u);
  uint32_t first = 0;
  ASSERT_EQ(P()->GetObjectInfo(alone, nullptr, nullptr, nullptr, &first), 1u);
  EXPECT_EQ(first, unit);
  EXPECT_EQ(P()->MCastFreeAll(alone), 1u);
  EXPECT_EQ(P()->MCastGetInfo(second, nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST_F(NodeMcast, LocalSendsRecordNothingAndResetStopsTheUnit) {
  const uint32_t unit = Alloc({peerB, peerC});
  EXPECT_EQ(Send(unit, 0, 4), 2u) << "the peer class refuses local sends";
  {
    Lock lock(a.node->Lock());
    uint32_t failed[4];
    uint32_t count = 4;
    ASSERT_EQ(P()->MCastGetResult(unit, failed, nullptr, &count, 1), 1u);
    EXPECT_EQ(count, 2u) << "both still without a result";
  }
  fabric.HoldAcks(true);
  ASSERT_EQ(Send(unit), 0u);
  {
    Lock lock(a.node->Lock());
    // Reset has to come before the acknowledgements are released, so that they arrive for a unit
    // that is no longer pending.
    P()->MCastReset(unit, 0);
  }
  fabric.HoldAcks(false);
  fabric.ReleaseAcks();
  TimerTick tick(*a.node);
  ASSERT_TRUE(Run());
  // The unit's time-out is 3 seconds, or 30 steps, so 40 steps would show a time-out if it were
  // still pending.
  ASSERT_TRUE(tick.Steps(40));
  for (const ClassCall& h : Handles()) EXPECT_NE(h.a, MV_MCAST_EVENT_TIMEOUT) << "off the pending list";
}

}  // namespace
