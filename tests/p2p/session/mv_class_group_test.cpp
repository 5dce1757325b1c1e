/*
 * Drives the group class of one session node through object requests and replies, then checks the
 * member lists, windows, neighbours and designated peer that result. The fixture gives the node
 * its own address, and each test adds groups and peers to it. Peers take their place in a group
 * from the port of their address, so the chosen ports decide the expected order. Requests and
 * replies are made without the node's lock, while the reads that go straight to the class take it
 * first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "p2p/session/mv_class_group.h"
#include "p2p/session/mv_peer_proto.h"
#include "tests/p2p/session/support/group_records.h"
#include "tests/p2p/session/support/test_node.h"

namespace {

using namespace sessiontest;
using Lock = std::lock_guard<std::recursive_mutex>;
using Entries = std::vector<std::pair<std::string, uint32_t>>;

// One node, its own address at port 1003, and peers placed by address.
class GroupClass : public ::testing::Test {
 protected:
  void SetUp() override {
    // These limits leave room for the largest test, which fills a group with 256 members besides
    // the node's own peer.
    t.param.uPeerMax = 300;
    t.param.uObjMax = 400;
    ASSERT_TRUE(t.Start());
    // The own address decides where the node stands among its members: 1003 comes after 1001 and
    // 1002 and before 1004, which the neighbour test relies on.
    const MV_ADDR own = FabricAddr(1003);
    t.sockets->SetAddr(&own);
    self = t.node->AddObject("self", MV_CLASS_PEER, 0, 0x10001);
    ASSERT_NE(self, 0u);
  }
  // A peer at port, known by its address: name receives its name.
  uint32_t Peer(uint16_t port, std::string* name) {
    const uint32_t p = t.node->AddObject(("at" + std::to_string(port)).c_str(), MV_CLASS_PEER, 0, MV_PEER_FLAG_ADDR);
    MV_PEER_ADDR_INFO info{};
    info.Addr = FabricAddr(port);
    EXPECT_EQ(t.node->ObjectRequest(p, MV_METH_PEER_SETADDR, &info, sizeof(info), 0), 0u);
    // The name is read back once the address is set, because member lists must use the name the
    // object has by then, not the "at1005" style name it was added under.
    char buf[MV_GROUP_NAME_MAX] = {};
    EXPECT_EQ(t.node->GetObjectName(p, buf, sizeof(buf)), 1u);
    *name = buf;
    return p;
  }
  uint32_t Group(uint32_t flags = 0) { return t.node->AddObject(("g" + std::to_string(++groups)).c_str(), MV_CLASS_GROUP, 0, flags); }
  // Action 1 adds the entries and action 0 removes them. The result is that of the request, 0 when
  // it was accepted.
  uint32_t List(uint32_t group, uint16_t action, const Entries& entries) {
    const auto rec = MemberListRecord(action, entries);
    return t.node->ObjectRequest(group, MV_METH_GROUP_MEMBERLIST, rec.data(), static_cast<uint32_t>(rec.size()), 0);
  }
  // Turns an object id into the private value that the Group() calls take; the Proc() calls take
  // the object id itself. The result is 0 if the lookup writes nothing.
  uint32_t Priv(uint32_t object) {
    uint32_t priv = 0;
    t.node->GetObjectPrivate(object, &priv);
    return priv;
  }
  std::vector<uint32_t> MemberPeers(uint32_t group) {
    Lock lock(t.node->Lock());
    uint32_t out[300];
    // Goes in as the room in out and comes back as the number of peers written; 300 is above the
    // 256 that a full group returns.
    uint32_t n = 300;
    EXPECT_EQ(t.Proc()->GroupMemberPeers(group, out, &n), 1u);
    return std::vector<uint32_t>(out, out + n);
  }
  // count is both the window size asked for and the room offered, so it must not exceed the 16
  // slots of out. An empty result is a valid answer here.
  std::vector<uint32_t> Neighbours(uint32_t group, uint32_t count) {
    Lock lock(t.node->Lock());
    uint32_t out[16];
    uint32_t n = count;
    t.Proc()->GroupNeighbours(group, out, &n);
    return std::vector<uint32_t>(out, out + n);
  }

  // The fabric is declared before the node that is built on it, so it is also destroyed after it.
  SessionFabric fabric;
  TestNode t{fabric, 1003, "self"};
  uint32_t self = 0, groups = 0;
};

TEST_F(GroupClass, WindowRequests) {
  const uint32_t g = Group();
  struct Case {
    uint32_t item;
    const char* value;
    uint32_t result, window;
  };
  // The cases share one group and run in order. The accepted values fit rounding up to an even
  // number with a floor of 6: 7 gives 8, 3 gives 6 and 12 stays. The last case is refused, so the
  // window must still be 12 and not 10.
  const Case cases[] = {{0, "7", 0, 8}, {0, "3", 0, 6}, {0, "12", 0, 12}, {1, "10", 2, 12}};
  for (const Case& c : cases) {
    MV_GROUP_WINDOW_INFO info{};
    info.Item = c.item;
    std::strncpy(info.Value, c.value, sizeof(info.Value) - 1);
    EXPECT_EQ(t.node->ObjectRequest(g, MV_METH_GROUP_SETWINDOW, &info, sizeof(info), 0), c.result) << c.value;
    Lock lock(t.node->Lock());
    EXPECT_EQ(t.node->Group().WindowOf(Priv(g)), c.window) << c.value;
  }
  MV_GROUP_WINDOW_INFO open{};
  std::memset(open.Value, '9', sizeof(open.Value));
  EXPECT_EQ(t.node->ObjectRequest(g, MV_METH_GROUP_SETWINDOW, &open, sizeof(open), 0), 2u) << "no terminator";
  EXPECT_EQ(t.node->ObjectRequest(g, MV_METH_GROUP_SETWINDOW, &open, sizeof(open) - 1, 0), 2u);
}

TEST_F(GroupClass, MalformedRequestsAreRefused) {
  const uint32_t g = Group();
  auto rec = MemberListRecord(1, {{"a", 0}, {"b", 0}});
  rec[2] = 3;  // the count says 3 for a record of 2 entries
  EXPECT_EQ(t.node->ObjectRequest(g, MV_METH_GROUP_MEMBERLIST, rec.data(), static_cast<uint32_t>(rec.size()), 0), 2u);
  rec = MemberListRecord(1, {{"a", 0}});
  // Overwrites the first entry's name from offset 4, so that no zero byte ends it within the
  // field.
  std::memset(rec.data() + 4, 'x', 128);
  EXPECT_EQ(t.node->ObjectRequest(g, MV_METH_GROUP_MEMBERLIST, rec.data(), static_cast<uint32_t>(rec.size()), 0), 2u)
      << "a name without its terminator";
  EXPECT_EQ(t.node->ObjectRequest(g, MV_METH_GROUP_MEMBERLIST, nullptr, 4, 0), 2u);
  char peer[MV_GROUP_NAME_MAX] = "p";
  // The group was made without MV_GROUP_DESIGNATED, so even a well-formed name is refused.
  EXPECT_EQ(t.node->ObjectRequest(g, MV_METH_GROUP_SETPEER, peer, sizeof(peer), 0), 13u) << "no designated peer";
  EXPECT_EQ(t.node->ObjectRequest(g, 99, nullptr, 0, 0), 4u);
  // The entries a and b of the first record were well formed, yet a wrong count must keep both
  // out: a record is refused as a whole, not applied up to the error.
  EXPECT_TRUE(MemberPeers(g).empty());
  EXPECT_EQ(t.node->FindObject("a"), 0u) << "nothing was applied";
}

TEST_F(GroupClass, MembersComeOutInAddressOrderAndTheSelfMemberDoesNotCount) {
  const uint32_t g = Group();
  std::string n5, n1, n9, n2;
  const uint32_t p5 = Peer(1005, &n5), p1 = Peer(1001, &n1), p9 = Peer(1009, &n9), p2 = Peer(1002, &n2);
  ASSERT_EQ(List(g, 1, {{n9, 0}, {"self", 0}, {n1, 0}, {n5, 0}, {n2, 0}}), 0u);
  EXPECT_EQ(MemberPeers(g), (std::vector<uint32_t>{p1, p2, p5, p9}));
  {
    Lock lock(t.node->Lock());
    // With a null output the call only counts, so the room passed in may be 0.
    uint32_t n = 0;
    ASSERT_EQ(t.Proc()->GroupMemberPeers(g, nullptr, &n), 1u);
    EXPECT_EQ(n, 4u);
  }
  ASSERT_EQ(List(g, 0, {{n5, 0}}), 0u);
  EXPECT_EQ(MemberPeers(g), (std::vector<uint32_t>{p1, p2, p9}));
}

TEST_F(GroupClass, TheTwoHundredFiftySeventhMemberIsNotAdded) {
  const uint32_t g = Group();
  Entries entries{{"self", 0}};
  // Makes n0 to n256, which is one name more than a group takes. The request still answers 0, so
  // the caller gets no error for the member left out.
  for (int i = 0; i < 257; ++i) entries.emplace_back("n" + std::to_string(i), 0);
  ASSERT_EQ(List(g, 1, entries), 0u);
  EXPECT_EQ(MemberPeers(g).size(), 256u);
  Lock lock(t.node->Lock());
  EXPECT_EQ(t.node->Group().Members(Priv(g)).size(), 257u) << "256 and the self member";
}

TEST_F(GroupClass, WindowsAroundTheOwnNodeWrapPastTheListEnds) {
  const uint32_t g = Group();
  std::vector<uint32_t> p(10);
  Entries entries{{"self", 0}};
  // Ports 1001, 1002, then 1004..1011: the own node (1003) is third.
  for (uint16_t i = 0; i < 10; ++i) {
    // Skips the own port: i = 1 gives 1002, i = 2 gives 1004 and i = 9 gives 1011, which keeps p
    // in address order.
    const uint16_t port = static_cast<uint16_t>(i < 2 ? 1001 + i : 1002 + i);
    std::string name;
    p[i] = Peer(port, &name);
    entries.emplace_back(name, 0);
  }
  ASSERT_EQ(List(g, 1, entries), 0u);
  // Before: q1, q0, then the last member q9; after: q2, q3, q4.
  EXPECT_EQ(Neighbours(g, 6), (std::vector<uint32_t>{p[1], p[2], p[0], p[3], p[9], p[4]}));
  // The sides alternate, nearest first and starting before the own node: 1002, 1004, 1001, 1005.
  EXPECT_EQ(Neighbours(g, 4), (std::vector<uint32_t>{p[1], p[2], p[0], p[3]}));
  // With 3 the extra place goes to the side after: 1004, then 1002, then 1005.
  EXPECT_EQ(Neighbours(g, 3), (std::vector<uint32_t>{p[2], p[1], p[3]})) << "an odd size starts after";
  // A size of 1 gives nothing, although the odd rule alone would suggest p[2].
  EXPECT_TRUE(Neighbours(g, 1).empty());
  Lock lock(t.node->Lock());
  IMVClassProc* proc = t.Proc();
  // The membership test must agree with the list above: a window of 6 reaches back over the list's
  // start to p[9] and forward to p[4], while p[8] and p[5] are one step too far.
  EXPECT_EQ(proc->GroupInWindow(g, p[9], 6), 1u);
  EXPECT_EQ(proc->GroupInWindow(g, p[8], 6), 0u);
  EXPECT_EQ(proc->GroupInWindow(g, p[4], 6), 1u);
  EXPECT_EQ(proc->GroupInWindow(g, p[5], 6), 0u);
  EXPECT_EQ(proc->GroupInWindow(g, self, 6), 0u) << "never the own node";
}

TEST_F(GroupClass, AnErrorAnswerToAPeerNoticeClearsTheDesignatedPeer) {
  const uint32_t g = Group(MV_GROUP_DESIGNATED);
  std::string dn;
  const uint32_t d = Peer(1020, &dn);
  char name[MV_GROUP_NAME_MAX] = {};
  // Copying at most size - 1 bytes into a zeroed buffer keeps the terminator that the request's
  // fixed-size name needs.
  std::strncpy(name, dn.c_str(), sizeof(name) - 1);
  ASSERT_EQ(t.node->ObjectRequest(g, MV_METH_GROUP_SETPEER, name, sizeof(name), 0), 0u);
  // Takes the lock for each read only, so the replies in between are delivered without it.
  auto designated = [&] {
    Lock lock(t.node->Lock());
    return t.Proc()->GroupPeer(g);
  };
  EXPECT_EQ(designated(), d);
  // Only the pair of an error word and the peer notice's code may clear the peer. This reply has
  // the error with another code, and the next one has the right code with a result of 0.
  EXPECT_EQ(t.node->ObjectReply(g, 5, nullptr, 0, 0x110000), 4u) << "not an answer to a peer notice";
  EXPECT_EQ(designated(), d);
  EXPECT_EQ(t.node->ObjectReply(g, 0, nullptr, 0, MV_GROUP_PEER_REPLY), 0u);
  EXPECT_EQ(designated(), d);
  EXPECT_EQ(t.node->ObjectReply(g, 5, nullptr, 0, MV_GROUP_PEER_REPLY), 0u);
  EXPECT_EQ(designated(), 0u);
}

TEST_F(GroupClass, APeerGoingOffLineLeavesOnlyGroupsThatDropThem) {
  const uint32_t keep = Group(), drop = Group(MV_GROUP_DROP_OFFLINE);
  std::string an, bn;
  const uint32_t a = Peer(1030, &an);
  // The second peer stays on line, to show that only the one going off line is touched.
  Peer(1031, &bn);
  for (const uint32_t g : {keep, drop}) ASSERT_EQ(List(g, 1, {{an, 0}, {bn, 0}}), 0u);
  {
    Lock lock(t.node->Lock());
    t.node->GroupPeerOnline(a, 0);
  }
  Lock lock(t.node->Lock());
  const auto kept = t.node->Group().Members(Priv(keep));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, an);
  EXPECT_EQ(kept[0].peer, 0u) << "kept without its peer";
  const auto dropped = t.node->Group().Members(Priv(drop));
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].name, bn);
}

}  // namespace
