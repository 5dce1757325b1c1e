// A monitor instance on the product node with its socket module on loopback:
// the node is built, started and cleaned again for every start, and the
// instance cleans up while starts keep failing.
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
  env.selectAddr = nullptr;  // the system's choice toward loopback
  env.timing.tickMs = 50;
  env.timing.ticksPerSecond = 2;
  env.timing.startFailDelay = 1;
  uint32_t id = 0;
  MV_INIT_PARAM p{};
  ASSERT_EQ(mvInitialize(&id, MV_MODE_CLIENT, "u", "p", "127.0.0.1:9", "", &p, &MonitorLog::Sink), 0);
  m_ids.push_back(id);
  // The node comes up; the minimal peer class refuses the server address, so
  // each start ends, cleans its node and is tried again.
  ASSERT_TRUE(WaitLog("Monitor: NodeStart: Init node failed", 3));
  EXPECT_GE(MonitorLog::Get().Count("MonitorNode::Initialize, Set server peer address failed"), 2);
  EXPECT_EQ(MonitorLog::Get().Count("MonitorNode::Initialize, Init Node object falied"), 0);
  uint32_t s = 0, e = 0, pr = 0;
  EXPECT_EQ(mvEvent(id, &s, &e, &pr, 100), MV_ERROR_TIMEOUT);
  mvCleanup(id);
  Forget(id);
  EXPECT_EQ(MonitorLog::Get().Count("CMVMonitor::Cleanup finish"), 1);
}

}  // namespace
