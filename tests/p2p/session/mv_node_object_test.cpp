/*
 * Covers the node's object table: name hashing, adding, finding and deleting objects, the ids that
 * peers give them, and their groups. A handle holds a record index in its upper 16 bits and a part
 * that changes on reuse, so several tests fill the table to force a freed record to be taken again
 * and then check that the old handle has no effect. The recording data class shows which callbacks
 * the node makes and in what order. Calls through the class proc and the remote id calls are made
 * with the node lock held.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/p2p/session/support/engine_log_capture.h"
#include "tests/p2p/session/support/test_node.h"

namespace {

using namespace sessiontest;
using Lock = std::lock_guard<std::recursive_mutex>;

// The values fit h = h * 16 + 13 * byte, with the byte signed and h set to 0 once the top bits are
// set. For "ab": 13 * 97 = 1261, then 1261 * 16 + 13 * 98 = 21450.
TEST(NodeNameHash, SignedBytesAndOverflowReset) {
  struct Case {
    const char* name;
    uint32_t hash;
  };
  // "abcdefgh" is reset to 0 after the f, so only g and h count: 1339 * 16 + 1352 = 22776. The
  // literal "\xff" "a" is split because a hex escape would otherwise take the a as another digit.
  const Case cases[] = {
      {"", 0},
      {"a", 1261},
      {"ab", 21450},
      {"\x80", 0},            // 13 x -128 sets the top bits
      {"a\xff", 20163},       // 0xff counts as -1
      {"\xff" "a", 1261},
      {"mvMonitorSvr", 0},    // overflows into the top bits on the last byte
      {"_CMR_\xc3\xa9t\xc3\xa9", 372229},
      {"abcdefgh", 22776},
  };
  for (const Case& c : cases) EXPECT_EQ(mvNameHash(c.name), c.hash) << c.name;
}

class NodeObjects : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(t.Start()); }
  // Defaults to a data object without group or flags. Gives 0 if the node refuses.
  uint32_t Add(const char* name, uint32_t cls = MV_CLASS_DATA, uint32_t group = 0, uint32_t flags = 0) {
    return t.node->AddObject(name, cls, group, flags);
  }
  uint32_t Index(uint32_t h) { return h >> 16; }

  SessionFabric fabric;
  TestNode t{fabric};
};

TEST_F(NodeObjects, AddFindNameAndSameNameRules) {
  EngineLogCapture log;
  const uint32_t a = Add("alpha", MV_CLASS_DATA, 0, 0x55);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(t.node->FindObject("alpha"), a);
  EXPECT_EQ(t.node->FindObject(""), 0u);
  EXPECT_EQ(t.node->FindObject("alph"), 0u);
  EXPECT_EQ(Add(""), 0u);
  EXPECT_EQ(Add("alpha"), a) << "same class: the existing handle";
  EXPECT_EQ(t.data.Of(ClassCall::kAdd).size(), 1u) << "OnAdd only once";
  EXPECT_EQ(Add("alpha", MV_CLASS_PEER), 0u);
  EXPECT_EQ(log.Count("Node: Add object: Object exist, but error class!"), 1);
  EXPECT_EQ(Add("beta", 7), 0u);
  EXPECT_EQ(log.Count("Node: Add object: Invalid class!"), 1);
  // Makes OnAdd refuse, which must fail the whole add. It is set back so the rest of the test sees
  // a willing class.
  t.data.addAnswer = 0;
  EXPECT_EQ(Add("gamma"), 0u);
  EXPECT_EQ(log.Count("Node: Add object: Call class OnAdd failed!"), 1);
  t.data.addAnswer = 1;

  // Added: OnAdd, then OnNotify code 0; field 0 holds the flags.
  const auto calls = t.data.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, ClassCall::kAdd);
  EXPECT_EQ(calls[0].a, a);
  EXPECT_EQ(calls[1].kind, ClassCall::kNotify);
  EXPECT_EQ(calls[1].a, MV_NOTIFY_ADDED);
  uint32_t field = 0;
  {
    Lock lock(t.node->Lock());
    ASSERT_EQ(t.Proc()->GetObjectField(a, 0, &field), 1u);
    EXPECT_EQ(t.Proc()->SetObjectField(a, 2, 1), 0u);
    // Index 2 is out of range for reading and writing. The refused read must also leave field
    // alone, since the check below still expects 0x55 from index 0.
    EXPECT_EQ(t.Proc()->GetObjectField(a, 2, &field), 0u);
  }
  EXPECT_EQ(field, 0x55u);

  char buf[8];
  // The buffer needs room for the terminator: "alpha" takes 6 bytes. A buffer that is too small is
  // refused instead of getting a shortened name.
  EXPECT_EQ(t.node->GetObjectName(a, buf, 6), 1u) << "one byte longer than the name";
  EXPECT_STREQ(buf, "alpha");
  EXPECT_EQ(t.node->GetObjectName(a, buf, 5), 0u) << "exactly as long as the name";
  EXPECT_EQ(t.node->GetObjectName(a, buf, 0), 0u);
}

TEST_F(NodeObjects, StaleHandlesAreRefusedEverywhereEvenWhenTheRecordIsReused) {
  // Fill the table so that the deleted record is the only free one.
  std::vector<uint32_t> all;
  for (uint32_t i = 0; i < t.param.uObjMax; ++i) {
    const std::string name = "o" + std::to_string(i);
    all.push_back(Add(name.c_str()));
    ASSERT_NE(all.back(), 0u);
  }
  EXPECT_EQ(Add("full"), 0u);
  // Freeing one record in a full table leaves the next add no other choice, so reuse gets the same
  // index with a different handle.
  const uint32_t stale = all[5];
  t.node->DeleteObject(stale);
  const uint32_t reuse = Add("reuse");
  ASSERT_EQ(Index(reuse), Index(stale));
  ASSERT_NE(reuse, stale);

  char buf[16];
  uint32_t out = 0;
  EXPECT_EQ(t.node->GetObjectName(stale, buf, sizeof(buf)), 0u);
  EXPECT_EQ(t.node->GetObjectClass(stale, &out), 0u);
  EXPECT_EQ(t.node->GetObjectPrivate(stale, &out), 0u);
  EXPECT_EQ(t.node->GetObjectGroup(stale, &out), 0u);
  EXPECT_EQ(t.node->SetObjectGroup(stale, 0), 0u);
  EXPECT_EQ(t.node->SyncObject(stale, 0, 1), 0u);
  // Requests and replies report a bad handle with the code 5, unlike the getters, which return 0.
  EXPECT_EQ(t.node->ObjectRequest(stale, 40, nullptr, 0, 0), 5u);
  EXPECT_EQ(t.node->ObjectReply(stale, 0, nullptr, 0, 0), 5u);
  // A stale handle gives no position in the chain, so the walk starts again from the first object.
  EXPECT_EQ(t.node->NextObject(stale, MV_CLASS_DATA), all[0]) << "from the head";
  {
    Lock lock(t.node->Lock());
    IMVClassProc* p = t.Proc();
    EXPECT_EQ(p->SetDispFlags(stale, 1), 0u);
    EXPECT_EQ(p->ObjNotify(stale, 9, 0, 0), 0u);
    EXPECT_EQ(p->GetObjectInfo(stale, &out, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(p->SetObjectField(stale, 1, 1), 0u);
    EXPECT_EQ(p->MCastAlloc(stale, 1, 0, nullptr, 0, 0, 3, 0), 0u);
    EXPECT_EQ(p->MCastFreeAll(stale), 0u);
    EXPECT_EQ(p->PeerStatus(stale), 0u);
    EXPECT_EQ(p->PeerSend(stale, nullptr, 1, 1, 0, 0, nullptr, "x", 1, 0), -3);
    EXPECT_EQ(p->ObjExtRequest(stale, 1, nullptr, 0, 0, 0, 0), 0u);
  }
  t.node->DeleteObject(stale);
  EXPECT_EQ(t.node->FindObject("reuse"), reuse) << "deleting a stale handle leaves the new object";
}

TEST_F(NodeObjects, FreedRecordsAreReusedInTheOrderFreed) {
  const uint32_t a = Add("a"), b = Add("b"), c = Add("c");
  (void)c;
  // Fill the rest so that the freed ones come back first.
  for (uint32_t i = 3; i < t.param.uObjMax; ++i) ASSERT_NE(Add(("f" + std::to_string(i)).c_str()), 0u);
  // Deleted against the order of adding, so the result tells reuse by time of freeing apart from
  // reuse by lowest index.
  t.node->DeleteObject(b);
  t.node->DeleteObject(a);
  EXPECT_EQ(Index(Add("d")), Index(b));
  EXPECT_EQ(Index(Add("e")), Index(a));
}

TEST_F(NodeObjects, DeleteCallsNotifyThenDeleteAndNextObjectWalksInAddOrder) {
  const uint32_t p1 = Add("p1", MV_CLASS_PEER);
  const uint32_t d1 = Add("d1");
  const uint32_t p2 = Add("p2", MV_CLASS_PEER);
  const uint32_t d2 = Add("d2");
  // Handle 0 starts at the head. Objects of other classes are skipped, so p1 leads to p2 past d1.
  EXPECT_EQ(t.node->NextObject(0, MV_CLASS_PEER), p1);
  EXPECT_EQ(t.node->NextObject(p1, MV_CLASS_PEER), p2);
  EXPECT_EQ(t.node->NextObject(p2, MV_CLASS_PEER), 0u);
  EXPECT_EQ(t.node->NextObject(d1, MV_CLASS_DATA), d2);
  t.data.Clear();
  t.node->DeleteObject(d1);
  // The class hears of the deletion through OnNotify before OnDelete, so it can still react before
  // its own record has to go.
  const auto calls = t.data.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, ClassCall::kNotify);
  EXPECT_EQ(calls[0].a, MV_NOTIFY_DELETED);
  EXPECT_EQ(calls[1].kind, ClassCall::kDelete);
  EXPECT_EQ(t.node->FindObject("d1"), 0u);
}

TEST_F(NodeObjects, RemoteIdsPerModeAndTheSwitchFromPairsToArray) {
  // 40 peer records: a data object keeps 32 pairs, the 33rd peer turns it into an array.
  std::vector<uint32_t> peers;
  // Flag 0x4 keeps a record from being freed to make room.
  for (int i = 0; i < 40; ++i) peers.push_back(Add(("peer" + std::to_string(i)).c_str(), MV_CLASS_PEER, 0, 4));
  const uint32_t data = Add("data");
  const uint32_t own = peers[0];
  ASSERT_EQ(Add("wide", MV_CLASS_PEER, 0, 4), 0u) << "the peer class is full at 40 records";
  Lock lock(t.node->Lock());
  CMVNode& n = *t.node;
  // Mode 0: only the object's own peer.
  EXPECT_EQ(n.RemoteIdSet(own, 77, own), 1u);
  // RemoteIdSet returns 1 only if the stored id changes, so 0 can mean either no change or a
  // refusal.
  EXPECT_EQ(n.RemoteIdSet(own, 77, own), 0u) << "no change";
  EXPECT_EQ(n.RemoteIdSet(own, 78, peers[1]), 0u);
  EXPECT_EQ(n.RemoteIdGet(own, own), 77u);
  // Mode 1 then 2.
  for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(n.RemoteIdSet(data, 1000 + i, peers[i]), 1u) << i;
  // Read back only after all 40 are set: the first 32 ids were stored as pairs and must survive
  // the switch to an array at the 33rd.
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(n.RemoteIdGet(data, peers[i]), 1000 + i) << i;
  EXPECT_EQ(n.RemoteIdSet(data, 1005, peers[5]), 0u);
  EXPECT_EQ(n.RemoteIdSet(data, 5, data), 0u) << "not a peer object";
  // Starts at a value that is neither answer, so the check proves that the call wrote it.
  uint32_t synced = 9;
  EXPECT_EQ(n.ObjectSynced(data, peers[3], &synced), 1u);
  EXPECT_EQ(synced, 1u);
  EXPECT_EQ(n.ObjectSynced(own, 0, &synced), 1u) << "a peer object about itself";
  EXPECT_EQ(synced, 1u);
  // With peer 0, a peer object is checked against itself. This one was never given an id, while
  // own still has 77.
  EXPECT_EQ(n.ObjectSynced(peers[2], 0, &synced), 1u);
  EXPECT_EQ(synced, 0u);
}

TEST_F(NodeObjects, DeletingAPeerClearsTheIdsItGaveEverywhere) {
  std::vector<uint32_t> peers;
  // A full table, so the freed record is the one taken next.
  for (int i = 0; i < 40; ++i) peers.push_back(Add(("peer" + std::to_string(i)).c_str(), MV_CLASS_PEER));
  const uint32_t arrayObj = Add("array");
  const uint32_t pairObj = Add("pairs");
  {
    Lock lock(t.node->Lock());
    // 36 peers are more than the 32 pairs, so this object uses the array, while the other one
    // keeps its single pair. Both forms must be cleared on deletion.
    for (uint32_t i = 0; i < 36; ++i) ASSERT_EQ(t.node->RemoteIdSet(arrayObj, 500 + i, peers[i]), 1u);
    ASSERT_EQ(t.node->RemoteIdSet(pairObj, 9, peers[5]), 1u);
  }
  t.node->DeleteObject(peers[5]);
  const uint32_t again = Add("again", MV_CLASS_PEER);
  // The peers were added in order to an empty table, so peers[5] had peer record 5.
  uint32_t priv = 0, oldPriv = 5;
  ASSERT_EQ(t.node->GetObjectPrivate(again, &priv), 1u);
  ASSERT_EQ(priv, oldPriv) << "the peer record is reused";
  Lock lock(t.node->Lock());
  // If the entry stayed, the new peer would inherit 505 and count as synced without having given
  // an id. The neighbour's 506 must remain.
  EXPECT_EQ(t.node->RemoteIdGet(arrayObj, again), 0u) << "the array entry of the old peer was cleared";
  EXPECT_EQ(t.node->RemoteIdGet(arrayObj, peers[6]), 506u);
  uint32_t synced = 1;
  EXPECT_EQ(t.node->ObjectSynced(pairObj, again, &synced), 1u);
  EXPECT_EQ(synced, 0u);
}

TEST_F(NodeObjects, GroupsOfObjects) {
  const uint32_t peer = Add("peer", MV_CLASS_PEER);
  const uint32_t other = Add("other", MV_CLASS_PEER);
  const uint32_t data = Add("data");
  // A group handle that is not valid is kept as given, with no member entry.
  const uint32_t loose = Add("loose", MV_CLASS_DATA, 0x00310007);
  uint32_t g = 0;
  ASSERT_EQ(t.node->GetObjectGroup(loose, &g), 1u);
  EXPECT_EQ(g, 0x00310007u);
  EngineLogCapture log;
  EXPECT_EQ(Add("bad", MV_CLASS_DATA, data), 0u);
  EXPECT_EQ(log.Count("Node: Add object: Invalid group id!"), 1);

  const uint32_t member = Add("member", MV_CLASS_DATA, peer);
  uint32_t peerPriv = 0, otherPriv = 0;
  t.node->GetObjectPrivate(peer, &peerPriv);
  t.node->GetObjectPrivate(other, &otherPriv);
  EXPECT_EQ(t.node->Peer().AttachedObjects(peerPriv), 1u);
  EXPECT_EQ(t.node->SetObjectGroup(member, peer), 1u) << "same group";
  // A failed move must not leave the member without a group, so both its group handle and the
  // peer's count of attached objects are checked.
  EXPECT_EQ(t.node->SetObjectGroup(member, data), 0u) << "a data object is no group";
  ASSERT_EQ(t.node->GetObjectGroup(member, &g), 1u);
  EXPECT_EQ(g, peer);
  EXPECT_EQ(t.node->Peer().AttachedObjects(peerPriv), 1u) << "back in its old group";
  // Stricter than AddObject, which keeps an unknown group handle as given.
  EXPECT_EQ(t.node->SetObjectGroup(member, 0x00200001), 0u) << "not valid";

  uint32_t unit = 0;
  {
    Lock lock(t.node->Lock());
    // No list is passed, so the target comes from the member's group, the first peer. The unit
    // does not survive the move to another group.
    unit = t.Proc()->MCastAlloc(member, 40, 0, nullptr, 0, 0, 3, 0);
  }
  ASSERT_NE(unit, 0u);
  EXPECT_EQ(t.node->SetObjectGroup(member, other), 1u);
  EXPECT_EQ(t.node->Peer().AttachedObjects(peerPriv), 0u);
  EXPECT_EQ(t.node->Peer().AttachedObjects(otherPriv), 1u);
  {
    Lock lock(t.node->Lock());
    EXPECT_EQ(t.Proc()->MCastGetInfo(unit, nullptr, nullptr, nullptr, nullptr), 0u) << "freed with the move";
  }
  t.node->DeleteObject(member);
  EXPECT_EQ(t.node->Peer().AttachedObjects(otherPriv), 0u);
}

// Deleting an object must detach it from its own group only, even if another object now sits at
// that index.
TEST_F(NodeObjects, DeleteLeavesAReusedGroupRecordAlone) {
  // A full table, so that the group's record comes back.
  for (uint32_t i = 0; i < t.param.uObjMax - 3; ++i) ASSERT_NE(Add(("f" + std::to_string(i)).c_str()), 0u);
  const uint32_t group = Add("group", MV_CLASS_PEER);
  const uint32_t member = Add("member", MV_CLASS_DATA, group);
  const uint32_t spare = Add("spare");
  ASSERT_NE(spare, 0u);
  t.node->DeleteObject(group);
  const uint32_t next = Add("next", MV_CLASS_PEER);
  ASSERT_EQ(Index(next), Index(group));
  // Frees a record so that keeper can join the new group, which gives that group a count of 1 that
  // a wrong detach would bring to 0.
  t.node->DeleteObject(spare);
  const uint32_t keeper = Add("keeper", MV_CLASS_DATA, next);
  ASSERT_NE(keeper, 0u) << "room for one more";
  uint32_t priv = 0;
  t.node->GetObjectPrivate(next, &priv);
  ASSERT_EQ(t.node->Peer().AttachedObjects(priv), 1u);
  t.node->DeleteObject(member);  // its group handle names the old object at the same index
  EXPECT_EQ(t.node->Peer().AttachedObjects(priv), 1u);
  // The counterpart: keeper holds the current handle, so its deletion does lower the count.
  t.node->DeleteObject(keeper);
  EXPECT_EQ(t.node->Peer().AttachedObjects(priv), 0u);
}

}  // namespace
