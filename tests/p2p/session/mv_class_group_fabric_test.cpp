/*
 * Runs whole groups of nodes on a simulated network, with node 0 as the master that keeps the
 * member list and the other nodes joining through it. Tests change the group by joins, deletions
 * or requests at the master, let simulated time pass, and compare the lists held at the nodes.
 * Members appear by name, "m1" for node 1, and the master itself is in no list. One fixture also
 * builds raw group messages, to check which senders and contents a member accepts. Object ids
 * differ from node to node, so each is looked up on the node where it is used.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/p2p/session/support/group_net.h"

namespace {

using namespace sessiontest;
using Names = std::vector<std::string>;

// Takes a copy, so the caller's list keeps its order. Used where only the set of members matters.
Names Sorted(Names v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(GroupFabric, ThreeNodesJoinConvergeAndLeave) {
  GroupNet net;
  ASSERT_TRUE(net.Start(3));
  ASSERT_NE(net.AddMaster(MV_GROUP_NOTIFY), 0u);
  ASSERT_NE(net.Join(1), 0u);
  ASSERT_TRUE(net.Seconds(2));
  EXPECT_EQ(net.Members(0), Names{"m1"});
  EXPECT_EQ(net.Members(1), Names{"m1"}) << "the joiner is in the list it is sent";
  ASSERT_NE(net.Join(2), 0u);
  ASSERT_TRUE(net.Seconds(2));
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Sorted(net.Members(i)), (Names{"m1", "m2"})) << "node " << i;
  for (const auto& v : net.Views(0)) EXPECT_EQ(v.origin, 1u) << v.name << " joined through a request";
  // Compared without Sorted on purpose: a windowed group picks neighbours by position in the list,
  // so the order itself has to agree.
  EXPECT_EQ(net.Members(0), net.Members(1)) << "every node keeps the same address order";

  // Deleting the local group object is how a node leaves; the master and the remaining member must
  // both drop it.
  net.Node(2).DeleteObject(net.groups[2]);
  ASSERT_TRUE(net.Seconds(2));
  EXPECT_EQ(net.Members(0), Names{"m1"});
  EXPECT_EQ(net.Members(1), Names{"m1"});
}

}  // namespace

namespace {

// Member x's window of 3 before and 3 after on the ring of the master's list.
Names RingWindow(const Names& list, size_t x, size_t k) {
  Names out{list[x]};
  const size_t n = list.size();
  for (size_t d = 1; d <= k / 2; ++d) {
    // Adding n before taking d away keeps the unsigned index from wrapping. With 39 names, x = 0
    // and k = 6 this picks 38, 37 and 36 behind and 1, 2 and 3 ahead, seven names with the member
    // itself. The list must be longer than k, or both sides reach the same name: with 6 names, d =
    // 3 gives index 3 twice.
    out.push_back(list[(x + n - d) % n]);
    out.push_back(list[(x + d) % n]);
  }
  return Sorted(out);
}

TEST(GroupFabric, FortyNodesInAWindowedGroupKeepTheirWindows) {
  GroupNet net;
  constexpr uint32_t kNodes = 40;
  ASSERT_TRUE(net.Start(kNodes));
  ASSERT_NE(net.AddMaster(MV_GROUP_WINDOWED), 0u);
  for (uint32_t i = 1; i < kNodes; ++i) {
    ASSERT_NE(net.Join(i), 0u);
    ASSERT_TRUE(net.Run());
  }
  // Every join moves the windows of members already there, so the lists are compared only after
  // the changes have had time to spread.
  ASSERT_TRUE(net.Seconds(3));
  const Names list = net.Members(0);
  // 39 entries for 40 nodes, because the master isn't a member of its own list.
  ASSERT_EQ(list.size(), kNodes - 1);
  for (uint32_t i = 1; i < kNodes; ++i) {
    // A node's place in the list follows the list's own order and not its number, so it is looked
    // up by name.
    const auto at = std::find(list.begin(), list.end(), GroupNet::Name(i)) - list.begin();
    EXPECT_EQ(Sorted(net.Members(i)), RingWindow(list, static_cast<size_t>(at), 6)) << "node " << i;
  }
}

}  // namespace

namespace {

struct WireEntry {
  std::string name;
  uint32_t flags = 0;
  int32_t length = -1;  // the length field as sent; -1 for the name's own
};

// A member-list reply: the head's count, then the entries.
std::vector<uint8_t> ReplyPayload(uint16_t count, const std::vector<WireEntry>& entries) {
  std::vector<uint8_t> out(16, 0);
  // The count is sent high byte first in the first two bytes of a 16-byte head; 300 becomes 1 and
  // 44.
  out[0] = static_cast<uint8_t>(count >> 8);
  out[1] = static_cast<uint8_t>(count);
  for (const WireEntry& e : entries) {
    // The length covers the terminator, so "x1" counts as 3. A forced length changes only this
    // field; the true name is still written after it.
    const uint32_t n = e.length >= 0 ? static_cast<uint32_t>(e.length) : static_cast<uint32_t>(e.name.size() + 1);
    // Flags fill one byte, so only values up to 255 survive here; the length takes the last four
    // bytes of the entry head.
    const uint8_t head[8] = {static_cast<uint8_t>(e.flags), 0, 0, 0, static_cast<uint8_t>(n >> 24),
                             static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.insert(out.end(), head, head + 8);
    out.insert(out.end(), e.name.begin(), e.name.end());
    // Entries are padded to a multiple of 4. A single "x1" ends at 16 + 8 + 3 = 27 bytes and is
    // filled up to 28.
    out.push_back(0);
    while (out.size() % 4 != 0) out.push_back(0);
  }
  return out;
}

// Here the length follows the 16-byte head directly, with no flags field between. Action 1 adds
// the named member and 0 removes it. For "x3" that makes 16 + 4 + 3 = 23 bytes, padded to 24.
std::vector<uint8_t> UpdatePayload(uint8_t action, const std::string& name) {
  std::vector<uint8_t> out(16, 0);
  out[0] = action;
  const auto n = static_cast<uint32_t>(name.size() + 1);
  const uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n)};
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

// Starts each test with node 0 as master and node 1 as the only member. Node 2 is on the network
// but holds no group object until a test gives it one.
class GroupOfThree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net.Start(3));
    ASSERT_NE(net.AddMaster(MV_GROUP_NOTIFY | MV_GROUP_DROP_OFFLINE), 0u);
    ASSERT_NE(net.Join(1, MV_GROUP_NOTIFY), 0u);
    ASSERT_TRUE(net.Seconds(1));
    ASSERT_EQ(net.Members(1), Names{"m1"});
  }
  // A group message from node from's group object to its peer object of to.
  void Send(uint32_t from, uint32_t to, uint16_t method, const std::vector<uint8_t>& payload) {
    CMVNode& node = net.Node(from);
    std::lock_guard<std::recursive_mutex> lock(node.Lock());
    uint32_t peer = node.FindObject(GroupNet::Name(to).c_str());
    // A failed ASSERT leaves only this helper, not the test that called it, so a later mismatch in
    // the lists may really be a message that was not sent.
    ASSERT_NE(peer, 0u);
    IMVClassProc* p = node.ClassProc();
    // The unit has a single target. The group object in net.groups[from] is the sender, so that
    // slot must be filled before a node can use this helper.
    const uint32_t unit = p->MCastAlloc(net.groups[from], method, 0, &peer, 1, 0, 3, 0);
    ASSERT_NE(unit, 0u);
    ASSERT_EQ(p->MCastSend(unit, 0, payload.data(), static_cast<uint32_t>(payload.size()), peer, 0), 0u);
  }
  uint32_t PeerSocketOf(uint32_t at, uint32_t of) {
    CMVNode& node = net.Node(at);
    std::lock_guard<std::recursive_mutex> lock(node.Lock());
    uint32_t priv = 0;
    node.GetObjectPrivate(node.FindObject(GroupNet::Name(of).c_str()), &priv);
    return node.Peer().PeerSocket(priv);
  }
  uint32_t LogLines(uint32_t i, const std::string& text) {
    uint32_t n = 0;
    // Adds one for each log entry that contains the text, however often the text occurs in it.
    for (const auto& c : net.nodes[i]->ExtRequests(MV_METH_EXT_LOG)) n += c.data.find(text) != std::string::npos;
    return n;
  }

  GroupNet net;
};

TEST_F(GroupOfThree, HostileRepliesFromTheHomePeerChangeNothing) {
  const std::string longName(128, 'y');
  struct Case {
    const char* what;
    uint16_t count;
    std::vector<WireEntry> entries;
  };
  const Case cases[] = {
      {"more entries than the head names", 1, {{"x1"}, {"x2"}}},
      {"a count above the peer table", 300, {{"x1"}}},
      {"a name of 128 characters", 2, {{"x1"}, {longName}}},
      {"a bad entry in the middle", 3, {{"x1"}, {"x2", 0, 0}, {"x3"}}},
      {"a length past the end in the middle", 3, {{"x1"}, {"x2", 0, 4000}, {"x3"}}},
      {"the name of an object that is no peer", 1, {{kGroupName}}},
  };
  // Five of the six lists hold a valid "x1", often ahead of the bad entry. Taking entries one at a
  // time would leave that peer behind, so the test demands that the whole list is refused. The
  // cases share one network, and each relies on the one before having changed nothing.
  for (const Case& c : cases) {
    Send(0, 1, MV_GROUP_METH_REF_REPLY, ReplyPayload(c.count, c.entries));
    ASSERT_TRUE(net.Run());
    EXPECT_EQ(net.Members(1), Names{"m1"}) << c.what;
    EXPECT_EQ(net.Node(1).FindObject("x1"), 0u) << c.what << ": no peer object made";
  }
  // The same path takes a sound list.
  Send(0, 1, MV_GROUP_METH_REF_REPLY, ReplyPayload(2, {{"x1"}, {"x2"}}));
  ASSERT_TRUE(net.Run());
  // m1 stays in its own list although the reply names only x1 and x2.
  EXPECT_EQ(Sorted(net.Members(1)), (Names{"m1", "x1", "x2"}));
}

TEST_F(GroupOfThree, RepliesAndUpdatesFromOtherPeersAreRefused) {
  // m2 holds the group object with m1 as its home, so m1 reads its messages.
  ASSERT_NE(net.Node(2).AddObject("m1", MV_CLASS_PEER, 0, 0x10000), 0u);
  // Stored in net.groups because Send uses it as the sending object. Node 1 knows m0 as the home
  // of this group, which is what makes messages from m2 unacceptable.
  net.groups[2] = net.Node(2).AddObject(kGroupName, MV_CLASS_GROUP, net.Node(2).FindObject("m1"), 0);
  ASSERT_TRUE(net.Seconds(1));
  ASSERT_EQ(net.Members(1), Names{"m1"}) << "m1 is no master: the join is ignored";

  Send(2, 1, MV_GROUP_METH_REF_REPLY, ReplyPayload(1, {{"x1"}}));
  Send(2, 1, MV_GROUP_METH_REF_UPDATE, UpdatePayload(1, "x2"));
  ASSERT_TRUE(net.Run());
  EXPECT_EQ(net.Members(1), Names{"m1"});
  EXPECT_EQ(LogLines(1, "CMVClassGroup::RecvRefUpdate, Check modify option failed, uPrivID=0, pszPeer=x2\r\n"), 1u);

  // From the home peer an update is taken; one with a long name is not.
  Send(0, 1, MV_GROUP_METH_REF_UPDATE, UpdatePayload(1, std::string(128, 'z')));
  // Sent right after the refused name, this shows that a bad update doesn't stop the next one from
  // the same peer.
  Send(0, 1, MV_GROUP_METH_REF_UPDATE, UpdatePayload(1, "x3"));
  ASSERT_TRUE(net.Run());
  EXPECT_EQ(Sorted(net.Members(1)), (Names{"m1", "x3"}));
  Send(0, 1, MV_GROUP_METH_REF_UPDATE, UpdatePayload(0, "x3"));
  ASSERT_TRUE(net.Run());
  EXPECT_EQ(net.Members(1), Names{"m1"});
}

TEST_F(GroupOfThree, AMemberLostAtTheMasterIsDroppedEverywhereAndJoinsAgain) {
  ASSERT_NE(net.Join(2, MV_GROUP_NOTIFY), 0u);
  ASSERT_TRUE(net.Seconds(1));
  ASSERT_EQ(Sorted(net.Members(1)), (Names{"m1", "m2"}));
  const std::string joined = "CMVClassGroup::RecvRefRequest, szName=m2, ulAction=1\r\n";
  // Taken as a baseline, since m2's first join is already in the log; only a higher count later
  // proves a second join.
  const uint32_t joins = LogLines(0, joined);
  ASSERT_GE(joins, 1u);
  const size_t noticesBefore = net.nodes[1]->ExtRequests(MV_METH_GROUP_MEMBERLIST).size();
  // The master loses its peer of m2, then looks for it again.
  net.Node(0).DeleteObject(net.Node(0).FindObject("m2"));
  ASSERT_TRUE(net.Run());
  EXPECT_EQ(net.Members(0), Names{"m1"});
  EXPECT_EQ(net.Members(2), Names{}) << "m2 was told that every member left";
  // Putting the peer object back is all the test does. The new join has to come from m2 by itself
  // once the two nodes see each other again.
  ASSERT_NE(net.Node(0).AddObject("m2", MV_CLASS_PEER, 0, 0x10000), 0u);
  ASSERT_TRUE(net.Seconds(3));
  // m1 heard of m2 leaving and joining again, from the master.
  const auto notices = net.nodes[1]->ExtRequests(MV_METH_GROUP_MEMBERLIST);
  std::vector<uint16_t> actions;
  // The recorded requests pile up over the test, so those from before the loss are skipped.
  for (size_t i = noticesBefore; i < notices.size(); ++i) {
    MV_GROUP_NOTICE_HEAD head{};
    // The size is checked first because the copy and the name after it read straight from the
    // block.
    ASSERT_GE(notices[i].data.size(), sizeof(head) + sizeof(MV_GROUP_MEMBER_ENTRY));
    std::memcpy(&head, notices[i].data.data(), sizeof(head));
    EXPECT_EQ(std::string(notices[i].data.data() + sizeof(head)), "m2");
    // The notice must come by way of the master, so its param is node 1's peer object for m0 and
    // not the one for m2.
    EXPECT_EQ(notices[i].param, net.Node(1).FindObject("m0"));
    actions.push_back(head.Action);
  }
  EXPECT_EQ(actions, (std::vector<uint16_t>{0, 1}));
  EXPECT_GT(LogLines(0, joined), joins) << "back on line, it joined again";
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Sorted(net.Members(i)), (Names{"m1", "m2"})) << "node " << i;
}

}  // namespace

namespace {

// Sends the master a list record with a single member. It serves both to flag a member already in
// the list and to add a name that has no node behind it, as with "ghost".
uint32_t Set(GroupNet& net, const std::string& name, uint32_t flags) {
  const auto rec = MemberListRecord(1, {{name, flags}});
  return net.Node(0).ObjectRequest(net.groups[0], MV_METH_GROUP_MEMBERLIST, rec.data(),
                                   static_cast<uint32_t>(rec.size()), 0);
}

TEST(GroupFabric, MemberFlagsShapeTheListAJoinerGets) {
  GroupNet net;
  constexpr uint32_t kNodes = 13;
  ASSERT_TRUE(net.Start(kNodes));
  ASSERT_NE(net.AddMaster(MV_GROUP_WINDOWED), 0u);
  for (uint32_t i = 1; i < kNodes - 1; ++i) {
    ASSERT_NE(net.Join(i), 0u);
    ASSERT_TRUE(net.Run());
  }
  ASSERT_TRUE(net.Seconds(1));
  // The flags are set before the last node joins, because they decide what goes into the list that
  // node is sent.
  ASSERT_EQ(Set(net, "m3", MV_MEMBER_ALWAYS), 0u);
  ASSERT_EQ(Set(net, "m4", MV_MEMBER_HIDDEN), 0u);
  ASSERT_EQ(Set(net, "m5", MV_MEMBER_NO_UPDATES), 0u);
  ASSERT_TRUE(net.Run());
  const uint32_t joiner = kNodes - 1;
  ASSERT_NE(net.Join(joiner), 0u);
  ASSERT_TRUE(net.Seconds(2));

  // Neither kind takes up a place in the window. Of 12 members, m3 and m4 drop out and 10 remain;
  // the joiner should then hold six neighbours, itself and m3, eight names in all.
  Names listed;  // the master's list without the always-listed and hidden members
  for (const auto& v : net.Views(0)) {
    if ((v.flags & (MV_MEMBER_ALWAYS | MV_MEMBER_HIDDEN)) == 0) listed.push_back(v.name);
  }
  const auto at = std::find(listed.begin(), listed.end(), GroupNet::Name(joiner)) - listed.begin();
  Names expected = RingWindow(listed, static_cast<size_t>(at), 6);
  expected.push_back("m3");
  EXPECT_EQ(Sorted(net.Members(joiner)), Sorted(expected))
      << "its window without the hidden member, the always-listed member and itself";
  // The join changes the master's list, and this makes sure the flags set earlier came through it.
  for (const auto& v : net.Views(0)) {
    if (v.name == "m3" || v.name == "m4" || v.name == "m5") {
      EXPECT_NE(v.flags, 0u) << v.name << " kept its flags";
    }
  }
  const Names atNoUpdates = net.Members(5);
  EXPECT_EQ(std::count(atNoUpdates.begin(), atNoUpdates.end(), GroupNet::Name(joiner)), 0)
      << "a member flagged for no updates hears of no joiner";
}

TEST(GroupFabric, RetriedSendsThatReachNoPeerLeaveNoUnitBehind) {
  GroupNet net;
  ASSERT_TRUE(net.Start(2));
  const uint32_t group = net.AddMaster(MV_GROUP_DESIGNATED);
  ASSERT_EQ(Set(net, "ghost", 0), 0u) << "a member without a session";
  char peer[MV_GROUP_NAME_MAX] = "m1";
  ASSERT_EQ(net.Node(0).ObjectRequest(group, MV_METH_GROUP_SETPEER, peer, sizeof(peer), 0), 0u);
  uint32_t priv = 0;
  net.Node(0).GetObjectPrivate(group, &priv);
  // Takes the lock for one look only, so it isn't held while the clock runs the node's retries.
  auto work = [&] {
    std::lock_guard<std::recursive_mutex> lock(net.Node(0).Lock());
    return net.Node(0).Group().WorkOf(priv);
  };
  EXPECT_EQ(work() & 64, 64u) << "the peer event waits";
  // More retries than the node has units.
  ASSERT_TRUE(net.Seconds(80));
  EXPECT_EQ(work() & 64, 64u) << "still retried";
  std::lock_guard<std::recursive_mutex> lock(net.Node(0).Lock());
  IMVClassProc* p = net.Node(0).ClassProc();
  const uint32_t target = net.Node(0).FindObject("m1");
  std::vector<uint32_t> units;
  for (uint32_t i = 0; i < net.Node(0).Param().uMCastMax; ++i) {
    // Counting free units works by taking them: uMCastMax allocations must all succeed, and a
    // single unit kept by a retry would make the last one return 0.
    const uint32_t u = p->MCastAlloc(group, 9, 0, &target, 1, 0, 3, 0);
    if (u != 0) units.push_back(u);
  }
  EXPECT_EQ(units.size(), net.Node(0).Param().uMCastMax) << "every unit is free again";
  // Handed back so that the check itself doesn't leave the node without units.
  for (const uint32_t u : units) p->MCastFree(u);
}

}  // namespace


namespace {

TEST(GroupFabric, ADesignatedPeerReachesEveryMemberAndAnEmptyOneClearsIt) {
  GroupNet net;
  ASSERT_TRUE(net.Start(3));
  const uint32_t group = net.AddMaster(MV_GROUP_DESIGNATED);
  for (uint32_t i = 1; i < 3; ++i) ASSERT_NE(net.Join(i, MV_GROUP_DESIGNATED), 0u);
  ASSERT_TRUE(net.Seconds(1));
  // The result is an id on node i, so it has to be compared with FindObject on that same node.
  auto designated = [&](uint32_t i) {
    std::lock_guard<std::recursive_mutex> lock(net.Node(i).Lock());
    return net.Node(i).ClassProc()->GroupPeer(net.groups[i]);
  };
  char name[MV_GROUP_NAME_MAX] = "m2";
  ASSERT_EQ(net.Node(0).ObjectRequest(group, MV_METH_GROUP_SETPEER, name, sizeof(name), 0), 0u);
  ASSERT_TRUE(net.Run());
  EXPECT_EQ(designated(0), net.Node(0).FindObject("m2"));
  EXPECT_EQ(designated(1), net.Node(1).FindObject("m2"));
  EXPECT_EQ(designated(2), net.Node(2).FindObject("m2")) << "a node's own object";
  const auto notices = net.nodes[1]->ExtRequests(MV_METH_GROUP_SETPEER);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].reply_handle, MV_GROUP_PEER_REPLY);
  EXPECT_EQ(notices[0].param, net.Node(1).FindObject("m0"));
  // Going through c_str stops at the first zero byte, so whatever follows the name in the block
  // doesn't affect the comparison.
  EXPECT_EQ(std::string(notices[0].data.c_str()), "m2");

  // Only the first character is cleared. The block keeps its full size, and the leading zero alone
  // makes the name empty.
  name[0] = 0;
  ASSERT_EQ(net.Node(0).ObjectRequest(group, MV_METH_GROUP_SETPEER, name, sizeof(name), 0), 0u);
  ASSERT_TRUE(net.Run());
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(designated(i), 0u) << "node " << i;
  // One notice for the designation and one for clearing it, so members are told of both.
  EXPECT_EQ(net.nodes[2]->ExtRequests(MV_METH_GROUP_SETPEER).size(), 2u);
}

}  // namespace

namespace {

TEST(GroupFabric, AnObjectAttachedToTheGroupIsSyncedAtEveryMemberAndDroppedOnDetach) {
  GroupNet net;
  ASSERT_TRUE(net.Start(3));
  net.AddMaster(0);
  for (uint32_t i = 1; i < 3; ++i) ASSERT_NE(net.Join(i), 0u);
  ASSERT_TRUE(net.Seconds(1));
  // The members get their "shared" object first, so each has a counterpart ready when the master
  // attaches its own.
  for (uint32_t i = 1; i < 3; ++i) ASSERT_NE(net.Node(i).AddObject("shared", MV_CLASS_DATA, net.groups[i], 0), 0u);
  const uint32_t shared = net.Node(0).AddObject("shared", MV_CLASS_DATA, net.groups[0], 0);
  ASSERT_NE(shared, 0u);
  ASSERT_TRUE(net.Run());
  auto synced = [&](uint32_t i) {
    std::lock_guard<std::recursive_mutex> lock(net.Node(0).Lock());
    uint32_t out = 0;
    // The return value says only that the question could be answered, and stays 1 after the
    // detach; the sync state itself is in out.
    EXPECT_EQ(net.Node(0).ObjectSynced(shared, net.Node(0).FindObject(GroupNet::Name(i).c_str()), &out), 1u);
    return out;
  };
  EXPECT_EQ(synced(1), 1u);
  EXPECT_EQ(synced(2), 1u);
  // Group 0 detaches the object without deleting it, so the sync state can still be asked for
  // afterwards.
  ASSERT_EQ(net.Node(0).SetObjectGroup(shared, 0), 1u);
  ASSERT_TRUE(net.Run());
  EXPECT_EQ(synced(1), 0u) << "un-synced when it leaves the group";
  EXPECT_EQ(synced(2), 0u);
}

}  // namespace
