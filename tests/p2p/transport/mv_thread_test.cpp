/*
 * Drives a CMVThread subclass through start, wait, restart and destruction. The thread body
 * reports into a Shared block that the test owns, then blocks on release, which holds it at a
 * known point while the test looks at it. Release has to be set before the test waits for the
 * thread, or the join would hang. Destruction is also checked with nodes still queued, and with a
 * thread still running, where the expected result depends on NDEBUG.
 */
#include "p2p/transport/mv_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/event.h"

namespace {

struct Shared {
  brisca::Event entered;
  brisca::Event release;
  std::atomic<bool> finished{false};
  std::atomic<bool> isCurrent{false};
  std::atomic<uint32_t> id{0};
};

class TestThread : public CMVThread {
 public:
  explicit TestThread(Shared* shared, NodeFree freeNode = nullptr) : CMVThread(freeNode), shared_(shared) {}
  void Add(int list, MV_LIST_NODE* node) { mvListAppend(&m_msgList[list], node); }

 protected:
  void Run() override {
    Shared* s = shared_;  // the object may be going away once entered is set
    s->isCurrent = IsCurrent();
    s->id = ThreadId();
    s->entered.Set();
    s->release.Wait();
    s->finished = true;
  }

 private:
  Shared* shared_;
};

TEST(CMVThread, StartWaitAndRestart) {
  Shared s;
  TestThread t(&s);
  t.Wait();  // no thread: nothing
  EXPECT_EQ(t.ThreadId(), 0u);
  ASSERT_EQ(t.Start(0), 1u);
  ASSERT_TRUE(s.entered.Wait(10000));
  EXPECT_EQ(t.Start(0), 0u);  // one thread at a time
  EXPECT_TRUE(s.isCurrent.load());
  EXPECT_FALSE(t.IsCurrent());
  EXPECT_NE(s.id.load(), 0u);
  s.release.Set();
  // Wait joins the thread, so finished is already true and the id is back to 0 when it returns.
  t.Wait();
  EXPECT_TRUE(s.finished.load());
  EXPECT_EQ(t.ThreadId(), 0u);
  // Above normal is only a request: it never makes the start fail.
  s.finished = false;
  ASSERT_EQ(t.Start(1), 1u);
  s.release.Set();
  t.Wait();
  EXPECT_TRUE(s.finished.load());
}

std::atomic<int> g_freed{0};
void CountingFree(MV_LIST_NODE* node) {
  ++g_freed;
  std::free(node);
}

TEST(CMVThread, DestructorFreesNodesLeftInBothLists) {
  Shared s;
  {
    TestThread t(&s);  // std::free: a leak or a double free shows under ASan
    for (int i = 0; i < 4; ++i) t.Add(i % 2, static_cast<MV_LIST_NODE*>(std::calloc(1, 64)));
  }
  g_freed = 0;
  {
    TestThread t(&s, &CountingFree);
    // Indices 0, 2 and 4 go to list 0, 1 and 3 to list 1, so a count of 5 needs both lists
    // emptied.
    for (int i = 0; i < 5; ++i) t.Add(i % 2, static_cast<MV_LIST_NODE*>(std::calloc(1, sizeof(MV_LIST_NODE))));
  }
  EXPECT_EQ(g_freed.load(), 5);
}

#ifdef NDEBUG
TEST(CMVThread, DestructorJoinsARunningThread) {
  Shared s;
  auto t = std::make_unique<TestThread>(&s);
  ASSERT_EQ(t->Start(0), 1u);
  ASSERT_TRUE(s.entered.Wait(10000));
  // The delay makes it likely that the destructor is already waiting when release is set.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.release.Set();
  });
  t.reset();  // returns only once Run has returned
  EXPECT_TRUE(s.finished.load());
  releaser.join();
}
#else
TEST(CMVThreadDeathTest, DestructorAssertsOnARunningThread) {
  // The block runs in a child process. Nothing sets release, so a destructor that joined instead
  // of asserting would hang there.
  EXPECT_DEATH(
      {
        Shared s;
        auto t = std::make_unique<TestThread>(&s);
        t->Start(0);
        s.entered.Wait(10000);
        t.reset();
      },
      "thread runs");
}
#endif

}  // namespace
