#include "p2p/transport/mv_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/event.h"

namespace {

constexpr uint32_t kBound = 10000;  // ms; only a guard against hangs

// Records every call: the walk it came in and the id it carried.
class Recorder : public IMVTimerProc {
 public:
  explicit Recorder(CMVTimerImp* svc) : svc_(svc) {}
  uint32_t TimerProc(uint32_t id, uint32_t param) override {
    calls.push_back({svc_->Walks() + 1, id, param});
    return 0;
  }
  struct Call {
    uint64_t walk;
    uint32_t id;
    uint32_t param;
  };
  std::vector<Call> calls;  // touched only on the timer thread between ticks

 private:
  CMVTimerImp* svc_;
};

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { svc.UseTickSource(&src); }
  void TearDown() override { svc.Cleanup(); }

  // One tick, and wait until its walk is done.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      const uint64_t w = svc.Walks();
      ASSERT_TRUE(src.Tick());
      ASSERT_TRUE(svc.WaitWalks(w + 1, kBound));
    }
  }

  brisca::ManualTickSource src;
  CMVTimerImp svc;
};

TEST_F(TimerTest, TableSizeAndInitOnRunningService) {
  ASSERT_EQ(svc.Init(10), 1u);
  EXPECT_EQ(svc.SlotCount(), 256u);
  Recorder r(&svc);
  const uint32_t id = svc.Add(0, &r, 7);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(svc.Init(300), 1u);  // running: changes nothing
  EXPECT_EQ(svc.SlotCount(), 256u);
  Tick();
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].id, id);
  EXPECT_EQ(r.calls[0].param, 7u);
  svc.Cleanup();
  EXPECT_EQ(svc.SlotCount(), 0u);
  ASSERT_EQ(svc.Init(260), 1u);
  EXPECT_EQ(svc.SlotCount(), 260u);
}

TEST_F(TimerTest, ClientsAreCalledEveryCeilPeriodOverTenTicks) {
  ASSERT_EQ(svc.Init(0), 1u);
  struct Case {
    uint32_t period;
    uint64_t firstWalk;
    size_t callsIn20;
  };
  const Case cases[] = {{0, 1, 20}, {1, 1, 20}, {10, 1, 20}, {15, 2, 10}, {50, 5, 4}, {95, 10, 2}, {201, 0, 0}};
  std::vector<std::unique_ptr<Recorder>> recs;
  for (const Case& c : cases) {
    recs.push_back(std::make_unique<Recorder>(&svc));
    ASSERT_NE(svc.Add(c.period, recs.back().get(), c.period), 0u);
  }
  Tick(20);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& calls = recs[i]->calls;
    EXPECT_EQ(calls.size(), cases[i].callsIn20) << "period " << cases[i].period;
    if (calls.empty()) continue;
    EXPECT_EQ(calls[0].walk, cases[i].firstWalk) << "period " << cases[i].period;
    for (size_t k = 1; k < calls.size(); ++k)
      EXPECT_EQ(calls[k].walk - calls[k - 1].walk, cases[i].firstWalk) << "period " << cases[i].period;
  }
}

TEST_F(TimerTest, SlotReuseAndStaleIds) {
  ASSERT_EQ(svc.Init(0), 1u);
  Recorder r(&svc);
  std::vector<uint32_t> ids;
  std::set<uint32_t> distinct;
  for (uint32_t i = 0; i < 256; ++i) {
    const uint32_t id = svc.Add(1000, &r, i);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(id >> 16, i);  // lowest free index
    const uint32_t check = id & 0xFFFF;
    EXPECT_TRUE(check >= 1 && check <= 32767);
    ids.push_back(id);
    distinct.insert(id);
  }
  EXPECT_EQ(distinct.size(), 256u);
  EXPECT_EQ(svc.Add(1000, &r, 0), 0u);  // full
  EXPECT_EQ(svc.Add(0, nullptr, 0), 0u);

  svc.Delete(ids[7]);
  const uint32_t again = svc.Add(0, &r, 77);
  EXPECT_EQ(again >> 16, 7u);
  EXPECT_NE(again, ids[7]);
  // The old id of the reused slot, a second delete and foreign ids do nothing.
  svc.Delete(ids[7]);
  svc.Delete(again ^ 0x8000);
  svc.Delete(0);
  svc.Delete(300u << 16 | 1);
  Tick();
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].id, again);
  svc.Delete(again);
  svc.Delete(again);
  Tick(3);
  EXPECT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(svc.Add(0, &r, 0) >> 16, 7u);
}

// A client whose call blocks until released, and that writes to itself after
// the release: ASan reports it when the owner frees it while it is still called.
class BlockingClient : public IMVTimerProc {
 public:
  uint32_t TimerProc(uint32_t, uint32_t) override {
    entered.Set();
    release.Wait(kBound);
    ++calls;
    return 0;
  }
  brisca::Event entered, release;
  std::atomic<int> calls{0};
};

TEST_F(TimerTest, DeleteWaitsForTheCallInProgress) {
  ASSERT_EQ(svc.Init(0), 1u);
  auto client = std::make_unique<BlockingClient>();
  BlockingClient* raw = client.get();
  const uint32_t id = svc.Add(0, raw, 0);
  ASSERT_TRUE(src.Tick());
  ASSERT_TRUE(raw->entered.Wait(kBound));
  std::atomic<bool> deleted{false};
  std::thread owner([&] {
    svc.Delete(id);
    deleted = true;
    client.reset();  // the owner tears its client down right after the delete
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(deleted.load());
  raw->release.Set();
  owner.join();
  EXPECT_TRUE(deleted.load());
  Tick(3);  // no call reaches the freed client
}

// Deleting one's own timer from inside TimerProc neither deadlocks nor leads to a further call.
class SelfDeleting : public IMVTimerProc {
 public:
  explicit SelfDeleting(CMVTimerImp* svc) : svc_(svc) {}
  uint32_t TimerProc(uint32_t id, uint32_t) override {
    ++calls;
    svc_->Delete(id);
    added = svc_->Add(0, &other, 0);
    initAnswer = svc_->Init(1000);  // running: nothing changes
    svc_->Cleanup();                // cannot stop the thread it runs on: nothing
    return 0;
  }
  struct Nop : IMVTimerProc {
    uint32_t TimerProc(uint32_t, uint32_t) override {
      ++calls;
      return 0;
    }
    int calls = 0;
  } other;
  int calls = 0;
  uint32_t added = 0;
  uint32_t initAnswer = 0;

 private:
  CMVTimerImp* svc_;
};

TEST_F(TimerTest, ClientDeletesAndAddsFromItsOwnCall) {
  ASSERT_EQ(svc.Init(0), 1u);
  SelfDeleting c(&svc);
  ASSERT_NE(svc.Add(0, &c, 0), 0u);
  Tick(3);
  EXPECT_EQ(c.calls, 1);
  EXPECT_NE(c.added, 0u);
  EXPECT_EQ(c.other.calls, 2);  // took slot 0 again, already passed in that walk: called from the next on
  EXPECT_EQ(c.initAnswer, 1u);
  EXPECT_TRUE(svc.Running());
  EXPECT_EQ(svc.SlotCount(), 256u);
}

TEST_F(TimerTest, TicksDuringABusyWalkMergeIntoOne) {
  ASSERT_EQ(svc.Init(0), 1u);
  struct SlowOnce : IMVTimerProc {
    uint32_t TimerProc(uint32_t, uint32_t) override {
      if (calls++ == 0) {
        entered.Set();
        release.Wait(kBound);
      }
      return 0;
    }
    brisca::Event entered, release;
    int calls = 0;
  } slow;
  Recorder later(&svc);
  ASSERT_NE(svc.Add(0, &slow, 0), 0u);
  ASSERT_NE(svc.Add(0, &later, 0), 0u);
  const uint64_t w = svc.Walks();
  ASSERT_TRUE(src.Tick());
  ASSERT_TRUE(slow.entered.Wait(kBound));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(src.Tick());  // lost while busy
  slow.release.Set();
  ASSERT_TRUE(svc.WaitWalks(w + 2, kBound));  // the busy walk and one merged walk
  Tick();  // the next tick makes the third walk, not the seventh
  EXPECT_EQ(svc.Walks(), w + 3);
  EXPECT_EQ(later.calls.size(), 3u);
  EXPECT_EQ(slow.calls, 3);
}

TEST_F(TimerTest, InitCleanupInitAndFailedStart) {
  svc.Cleanup();  // stopped, no table: nothing
  Recorder r(&svc);
  EXPECT_EQ(svc.Add(0, &r, 0), 0u);  // no table
  ASSERT_EQ(svc.Init(0), 1u);
  ASSERT_NE(svc.Add(0, &r, 0), 0u);
  Tick();
  svc.Cleanup();
  EXPECT_FALSE(svc.Running());
  EXPECT_EQ(svc.Add(0, &r, 0), 0u);
  svc.Cleanup();

  src.FailNextStart();  // the multimedia timer cannot be had
  EXPECT_EQ(svc.Init(0), 0u);
  EXPECT_FALSE(svc.Running());
  EXPECT_EQ(svc.SlotCount(), 256u);  // the table stays until the cleanup
  svc.Cleanup();
  EXPECT_EQ(svc.SlotCount(), 0u);

  ASSERT_EQ(svc.Init(0), 1u);
  r.calls.clear();
  ASSERT_NE(svc.Add(0, &r, 5), 0u);
  Tick(2);
  EXPECT_EQ(r.calls.size(), 2u);
}

// Owners add, delete and free their clients on many threads while ticks run.
TEST_F(TimerTest, ConcurrentAddDeleteWithFreedClients) {
  ASSERT_EQ(svc.Init(0), 1u);
  struct Owned : IMVTimerProc {
    uint32_t TimerProc(uint32_t, uint32_t) override {
      ++value;
      return 0;
    }
    int value = 0;
  };
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) src.Tick();
  });
  std::vector<std::thread> owners;
  for (int t = 0; t < 4; ++t) {
    owners.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto c = std::make_unique<Owned>();
        const uint32_t id = svc.Add(i % 3 * 10, c.get(), 0);
        if (id == 0) continue;
        if (i % 2) std::this_thread::yield();
        svc.Delete(id);
      }
    });
  }
  for (auto& o : owners) o.join();
  stop = true;
  ticker.join();
}

TEST(TimerService, ProcessWideFunctionsWithTheMultimediaTimer) {
  struct Counter : IMVTimerProc {
    uint32_t TimerProc(uint32_t, uint32_t) override {
      if (++n == 3) third.Set();
      return 0;
    }
    std::atomic<int> n{0};
    brisca::Event third;
  } c;
  ASSERT_EQ(mvTimerInit(10), 1u);
  const uint32_t id = mvTimerAdd(50, &c, 0);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(c.third.Wait(kBound));
  mvTimerDelete(id);
  const int after = c.n.load();
  mvTimerCleanup();
  EXPECT_EQ(c.n.load(), after);
  EXPECT_EQ(mvTimerAdd(50, &c, 0), 0u);
  mvTimerDestroy();
}

}  // namespace
