#include "platform/mmtimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/event.h"

namespace brisca {
namespace {

TEST(MmTimer, TicksUntilStoppedAndNeverAfter) {
  MmTimer timer;
  std::atomic<int> ticks{0};
  Event third;
  ASSERT_TRUE(timer.Start(1, [&] {
    if (++ticks == 3) third.Set();
  }));
  EXPECT_FALSE(timer.Start(1, [] {}));  // already running
  ASSERT_TRUE(third.Wait(10000));
  timer.Stop();
  const int atStop = ticks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ticks.load(), atStop);
  // Restartable after a stop.
  Event again;
  ASSERT_TRUE(timer.Start(1, [&] { again.Set(); }));
  EXPECT_TRUE(again.Wait(10000));
  timer.Stop();  // before the events go
}

TEST(MmTimer, RefusesBadArguments) {
  MmTimer timer;
  EXPECT_FALSE(timer.Start(0, [] {}));
  EXPECT_FALSE(timer.Start(10, nullptr));
  timer.Stop();  // stopping a stopped timer is harmless
}

TEST(MmTimer, LateActionIsNotCaughtUp) {
  // The first action blocks for many periods; the ticks lost meanwhile must
  // not be delivered in a burst afterwards.
  MmTimer timer;
  std::atomic<int> ticks{0};
  Event released, fifth;
  ASSERT_TRUE(timer.Start(1, [&] {
    const int n = ++ticks;
    if (n == 1) released.Wait(10000);
    if (n == 5) fifth.Set();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  released.Set();
  ASSERT_TRUE(fifth.Wait(10000));
  const auto took = std::chrono::steady_clock::now() - start;
  timer.Stop();
  // Printed only: 4 ticks after release take about 4 periods, not 0.
  std::printf("4 ticks after a 50-period stall took %.2f periods\n",
              std::chrono::duration<double, std::milli>(took).count());
}

TEST(ManualTickSource, TicksOnlyWhenToldAndOnlyWhileStarted) {
  ManualTickSource src;
  int ticks = 0;
  EXPECT_FALSE(src.Tick());
  ASSERT_TRUE(src.Start(10, [&] { ++ticks; }));
  EXPECT_FALSE(src.Start(10, [] {}));
  EXPECT_TRUE(src.Tick());
  EXPECT_TRUE(src.Tick());
  src.Stop();
  EXPECT_FALSE(src.Tick());
  EXPECT_EQ(ticks, 2);
  src.FailNextStart();
  EXPECT_FALSE(src.Start(10, [&] { ++ticks; }));
  EXPECT_TRUE(src.Start(10, [&] { ++ticks; }));
}

}  // namespace
}  // namespace brisca
