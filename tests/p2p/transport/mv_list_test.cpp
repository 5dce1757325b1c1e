/*
 * Checks the intrusive list and the hash table built from such lists. Nodes live inside the test's
 * own items, and each node records its owning list; append and remove consult that owner, so a
 * node is in one list at a time. The hash tests read the same owner field to see which bucket
 * holds an item.
 */
#include "p2p/transport/mv_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "p2p/transport/mv_hash.h"

namespace {

struct Item {
  // Must stay the first member: Values casts a node pointer straight to Item.
  MV_LIST_NODE node{};
  int value = 0;
};

std::vector<int> Values(const MV_LIST& list) {
  std::vector<int> out;
  for (MV_LIST_NODE* n = list.head; n != nullptr; n = n->next) out.push_back(reinterpret_cast<Item*>(n)->value);
  return out;
}

TEST(MvListTest, AppendRemovePopAndOwnership) {
  MV_LIST a;
  MV_LIST b;
  mvListInit(&a);
  mvListInit(&b);
  Item items[3];
  for (int i = 0; i < 3; ++i) {
    items[i].value = i;
    mvListAppend(&a, &items[i].node);
  }
  // Both appends must do nothing, since the node already has an owner; relinking it would break
  // the chain of list a.
  mvListAppend(&a, &items[1].node);  // already in a list
  mvListAppend(&b, &items[1].node);
  EXPECT_EQ(Values(a), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(b.head, nullptr);

  mvListRemove(&b, &items[1].node);  // not its owner
  EXPECT_EQ(Values(a), (std::vector<int>{0, 1, 2}));
  mvListRemove(&a, &items[1].node);
  EXPECT_EQ(Values(a), (std::vector<int>{0, 2}));
  EXPECT_EQ(items[1].node.owner, nullptr);
  EXPECT_EQ(items[1].node.prev, nullptr);
  EXPECT_EQ(items[1].node.next, nullptr);
  mvListRemove(&a, &items[2].node);  // the tail
  // Removing the last node has to move the tail back, or the next append would link onto a removed
  // node.
  EXPECT_EQ(a.tail, &items[0].node);

  EXPECT_EQ(mvListPopHead(&a), &items[0].node);
  EXPECT_EQ(a.head, nullptr);
  EXPECT_EQ(a.tail, nullptr);
  EXPECT_EQ(mvListPopHead(&a), nullptr);
  mvListAppend(&b, &items[0].node);  // free again after the pop
  EXPECT_EQ(items[0].node.owner, &b);
}

TEST(MvHashTest, BucketsByKeyModuloCount) {
  MV_HASH table{};
  ASSERT_EQ(mvHashAlloc(&table, 7), 1u);
  EXPECT_EQ(table.count, 7u);
  Item items[3];
  // 0xFFFFFFFB is 4294967291, which leaves 6 when divided by 7; taken as signed it would be -5 and
  // give a negative index.
  const uint32_t keys[3] = {3, 10, 0xFFFFFFFBu};  // 3 and 10 share bucket 3; unsigned: 6
  for (int i = 0; i < 3; ++i) {
    items[i].value = i;
    mvHashInsert(&table, &items[i].node, keys[i]);
  }
  EXPECT_EQ(Values(*mvHashBucket(&table, 3)), (std::vector<int>{0, 1}));
  EXPECT_EQ(items[2].node.owner, &table.buckets[6]);

  // Key 4 selects bucket 4, which does not own the node, so the removal is ignored.
  mvHashRemove(&table, &items[1].node, 4);  // wrong key: stays
  EXPECT_EQ(items[1].node.owner, &table.buckets[3]);
  mvHashRemove(&table, &items[1].node, 10);
  EXPECT_EQ(Values(table.buckets[3]), (std::vector<int>{0}));
  mvHashFree(&table);
  EXPECT_EQ(table.buckets, nullptr);
  EXPECT_EQ(table.count, 0u);

  Item loose;
  mvHashInsert(&table, &loose.node, 1);  // no buckets: nothing
  EXPECT_EQ(loose.node.owner, nullptr);
}

}  // namespace
