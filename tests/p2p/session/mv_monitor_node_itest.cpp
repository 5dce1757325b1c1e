// A monitor instance on the product node and data class with its socket
// module on loopback: the node starts toward a server that never answers, and
// the instance cleans up while its login is still pending.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "p2p/session/mv_monitor.h"
#include "tests/p2p/session/support/monitor_fixture.h"

namespace {

using sessiontest::FakeNodeHub;
using sessiontest::MonitorFixture;
using sessiontest::MonitorLog;

class MonitorOnNode : public MonitorFixture {};

bool WaitLog(const char* text, int count) {
  for (int i = 0; i < 2000; ++i) {
    if (MonitorLog::Get().Count(text) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(MonitorOnNode, StartsAndCleansTheProductNode) {
  MonitorEnv& env = mvMonitorEnv();
  env.createNode = &mvNodeCreate;
  env.createDataClass = &mvDataClassCreate;
  env.selectAddr = nullptr;  // the system's choice toward loopback
  env.timing.tickMs = 50;
  env.timing.ticksPerSecond = 2;
  env.timing.startFailDelay = 1;
  uint32_t id = 0;
  MV_INIT_PARAM p{};
  ASSERT_EQ(mvInitialize(&id, MV_MODE_CLIENT, "u", "p", "127.0.0.1:9", "", &p, &MonitorLog::Sink), 0);
  m_ids.push_back(id);
  ASSERT_TRUE(WaitLog("Monitor: NodeStart success", 1));
  EXPECT_EQ(MonitorLog::Get().Count("Monitor: NodeStart: Init node failed"), 0);
  uint32_t s = 0, e = 0, pr = 0;
  EXPECT_EQ(mvEvent(id, &s, &e, &pr, 100), MV_ERROR_TIMEOUT);
  mvCleanup(id);
  Forget(id);
  EXPECT_EQ(MonitorLog::Get().Count("CMVMonitor::Cleanup finish"), 1);
}

}  // namespace
