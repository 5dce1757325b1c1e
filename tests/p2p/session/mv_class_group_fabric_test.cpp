#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/p2p/session/support/group_net.h"

namespace {

using namespace sessiontest;
using Names = std::vector<std::string>;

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
  EXPECT_EQ(net.Members(0), net.Members(1)) << "every node keeps the same address order";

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
  ASSERT_TRUE(net.Seconds(3));
  const Names list = net.Members(0);
  ASSERT_EQ(list.size(), kNodes - 1);
  for (uint32_t i = 1; i < kNodes; ++i) {
    const auto at = std::find(list.begin(), list.end(), GroupNet::Name(i)) - list.begin();
    EXPECT_EQ(Sorted(net.Members(i)), RingWindow(list, static_cast<size_t>(at), 6)) << "node " << i;
  }
}

}  // namespace
