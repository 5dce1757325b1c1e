/*
 * Checks that an Event holds at most one pending wake and that a successful wait uses it up.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brisca {
namespace {

TEST(Event, SetTwiceKeepsOneWake) {
  Event e;
  EXPECT_FALSE(e.Wait(0));
  e.Set();
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
  EXPECT_FALSE(e.Wait(5));
}

TEST(Event, InitialStateAndReset) {
  Event set(true);
  set.Reset();
  EXPECT_FALSE(set.Wait(0));
  Event initially(true);
  EXPECT_TRUE(initially.Wait(0));
  EXPECT_FALSE(initially.Wait(0));
}

TEST(Event, WakesWaiterOnOtherThread) {
  Event go, done;
  std::atomic<int> wakes{0};
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) {
      go.Wait();
      ++wakes;
      done.Set();
    }
  });
  for (int i = 0; i < 3; ++i) {
    go.Set();
    // Waiting for done before the next Set keeps two wakes from merging into one, which would
    // leave the thread short of its third and join stuck.
    ASSERT_TRUE(done.Wait(10000));
  }
  t.join();
  EXPECT_EQ(wakes.load(), 3);
}

}  // namespace
}  // namespace brisca
