#include "control/util/ThreadClass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Once stopped, the body clears the stop request and ends only when a waiting Kill raises it
// again, so the Kill below always finds the body still there.
class Spinner : public CThreadClass {
 public:
  ~Spinner() override { Kill(-1); }
  int32_t Thread() override {
    while (IsRunning()) std::this_thread::sleep_for(5ms);
    SetStopRequest(0);
    while (GetStopRequest() == 0) std::this_thread::sleep_for(1ms);
    return 0;
  }
};

// The watchdog's real sleep: 3000 ms in steps of 100 ms.
TEST(ThreadClassSlowTest, WaitExitWithWatchdogValues) {
  Spinner s;
  ASSERT_EQ(0, s.Start(0));
  EXPECT_EQ(1, s.WaitExit(3000, 100));  // the thread kept running

  std::thread stopper([&] {
    std::this_thread::sleep_for(500ms);
    s.Stop();
  });
  EXPECT_EQ(0, s.WaitExit(3000, 100));  // stopped first
  stopper.join();
  EXPECT_EQ(1, s.Kill(-1));
}

}  // namespace
