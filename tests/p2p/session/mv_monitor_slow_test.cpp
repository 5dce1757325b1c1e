// The monitor with its real timing: the 50 ms timer, one-second ticks of 20
// timer calls, and the restart delays in real seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "p2p/session/mv_monitor.h"
#include "tests/p2p/session/support/monitor_fixture.h"

namespace {

using sessiontest::FakeNodeHub;
using sessiontest::MonitorFixture;

class MonitorRealTiming : public MonitorFixture {};

TEST_F(MonitorRealTiming, TimeoutAndLoginRetry) {
  mvMonitorEnv().timing = MonitorTiming{};
  const uint32_t id = Init();
  uint32_t s = 0, e = 0, p = 0;
  EXPECT_EQ(mvEvent(id, &s, &e, &p, 500), MV_ERROR_TIMEOUT);
  // The first failure restarts at once, the second after five seconds.
  Node().ReplyLogin(12);
  Idle(id);
  ASSERT_EQ(FakeNodeHub::Get().Made(), 2u);
  Node().ReplyLogin(12);
  for (int i = 0; i < 300 && FakeNodeHub::Get().Made() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(FakeNodeHub::Get().Made(), 3u);
  Login(id);
  s = 0;
  ASSERT_EQ(mvEvent(id, &s, &e, &p, 2000), 0);
  EXPECT_EQ(e, MV_EVENT_LOGIN);
}

}  // namespace
