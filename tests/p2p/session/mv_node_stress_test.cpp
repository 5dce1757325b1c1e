// Four threads drive the node at once; every notify, extension event and
// received message is handed to the class exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "tests/p2p/session/support/test_node.h"

namespace {

using namespace sessiontest;
using Lock = std::lock_guard<std::recursive_mutex>;

constexpr uint32_t kEach = 3000;
constexpr uint32_t kNotifyCode = 1000;

TEST(NodeStress, NotifyExtPostTickAndSocketEventsFromFourThreads) {
  SessionFabric fabric;
  TestNode t(fabric);
  // The object handle travels in the upper 24 bits of param and the running number in method.
  // ObjNotify passes that number on, so each notify can be matched to the request that caused it.
  // The result is 0 on success, which the first thread checks.
  t.data.onRequest = [&](uint32_t, uint32_t method, const void*, uint32_t, uint32_t param) -> uint32_t {
    return t.Proc()->ObjNotify(param >> 8, kNotifyCode, method, 0) == 1 ? 0 : 1;
  };
  ASSERT_TRUE(t.Start());
  const uint32_t peer = t.node->AddObject("peer", MV_CLASS_PEER, 0, 0);
  const uint32_t obj = t.node->AddObject("obj", MV_CLASS_DATA, peer, 0);
  uint32_t peerPriv = 0, inst = 0;
  ASSERT_EQ(t.node->GetObjectPrivate(peer, &peerPriv), 1u);
  {
    // ExtInstanceNew is called through the class's proc from outside a callback, so the test takes
    // the node lock itself.
    Lock lock(t.node->Lock());
    inst = t.Proc()->ExtInstanceNew(16, 0, 0, 0, 5, MV_CLASS_DATA);
  }
  ASSERT_NE(inst, 0u);
  // The handle is shifted left by 8 below; a larger one would lose its top bits.
  ASSERT_LT(obj, 1u << 24);

  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (uint32_t i = 0; i < kEach; ++i) {
      if (t.node->ObjectRequest(obj, i, nullptr, 0, obj << 8) != 0) failed = true;
    }
  });
  threads.emplace_back([&] {
    for (uint32_t i = 0; i < kEach; ++i) {
      if (t.node->ExtProc()->ExtPost(inst, i, 0, 0) != 1) failed = true;
    }
  });
  threads.emplace_back([&] {
    // Steps of 50 ms: 3000 ticks make 150 seconds, the value Seconds() must show at the end.
    for (uint32_t i = 0; i < kEach; ++i) t.node->TimerTick(i * 50);
  });
  threads.emplace_back([&] {
    for (uint32_t i = 0; i < kEach; ++i) {
      if (t.node->SockEvent(MV_SOCK_EVENT_RECEIVE, 0, 40, obj, i, peerPriv << 16) != 1) failed = true;
    }
  });
  for (std::thread& th : threads) th.join();
  // Joining the threads is not enough: queued work must still reach the class before its calls are
  // counted.
  ASSERT_TRUE(RunUntilIdle({t.node.get()}));
  EXPECT_FALSE(failed.load());

  // Multisets keep duplicates, so an event delivered twice shows as a count of 2, and a lost one
  // as 0.
  std::multiset<uint32_t> notes, exts, rx;
  for (const ClassCall& c : t.data.Calls()) {
    if (c.kind == ClassCall::kNotify && c.a == kNotifyCode) notes.insert(c.b);
    if (c.kind == ClassCall::kExtEvent) exts.insert(c.a);
    if (c.kind == ClassCall::kReceive) rx.insert(c.c);
  }
  for (const auto* seen : {&notes, &exts, &rx}) {
    ASSERT_EQ(seen->size(), kEach);
    for (uint32_t i = 0; i < kEach; ++i) EXPECT_EQ(seen->count(i), 1u) << i;
  }
  EXPECT_EQ(t.node->Seconds(), kEach / 2 / 10);
}

}  // namespace
