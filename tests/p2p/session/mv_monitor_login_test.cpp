// Log-in, its back-off after failures, and the restarts the server asks for.
#include <gtest/gtest.h>

#include "p2p/session/mv_monitor.h"
#include "tests/p2p/session/support/monitor_fixture.h"

namespace {

using sessiontest::FakeMonitorNode;
using sessiontest::FakeNodeHub;
using sessiontest::MonitorEvent;
using sessiontest::MonitorFixture;
using sessiontest::MonitorLog;

// Drives a monitor instance against scripted nodes and measures how it gets from a failed login or
// a restart notice to its next node. A test answers the pending login or injects a notice through
// Node(), calls Idle so that the instance handles it, then reads the countdown or counts the
// seconds until FakeNodeHub makes another node. Each restart brings a new node, so Node() is asked
// again instead of being kept. The hub is shared state, so the table tests reset it and clean up
// the instance for each row.
class MonitorLogin : public MonitorFixture {
 protected:
  // Takes the main lock around the read, since the instance may change the count meanwhile. The id
  // must name a live instance, because the reference is used without a check.
  uint32_t Failures(uint32_t id) {
    MonitorRef mon = mvMonitorList().Acquire(id);
    std::lock_guard<std::recursive_mutex> g(mon->MainLock());
    return mon->LoginFailures();
  }
};

TEST_F(MonitorLogin, BackoffSequences) {
  // Entry i of delays is the wait after failure i + 1, where 0 means that the new node came at
  // once. A client refused with 12 restarts immediately, then after 5, 10 and 15 seconds.
  struct Case {
    uint32_t mode, error;
    std::vector<uint32_t> delays;
  } cases[] = {
      {MV_MODE_CLIENT, 12, {0, 5, 10, 15}},
      {MV_MODE_CLIENT, 11, {0, 5, 10}},
      {MV_MODE_CLIENT, 14, {0, 5, 10}},
      {MV_MODE_CLIENT, 13, {0, 10, 20}},
      {MV_MODE_CAMERA, 12, {0, 10, 20}},
      {MV_MODE_CAMERA, 1, {0, 10, 20}},
  };
  for (const Case& c : cases) {
    FakeNodeHub::Get().Reset();
    const uint32_t id = Init(c.mode, "dev");
    std::vector<uint32_t> got;
    for (int i = 0; i < static_cast<int>(c.delays.size()); ++i) {
      // The count is taken before the reply because an immediate restart already happens inside
      // Idle. Without it that restart would go unnoticed and the wait for a further node would be
      // measured instead.
      const size_t made = FakeNodeHub::Get().Made();
      Node().ReplyLogin(c.error);
      Idle(id);
      got.push_back(FakeNodeHub::Get().Made() != made ? 0 : SecondsToNextNode(id, 700));
    }
    EXPECT_EQ(got, c.delays) << "mode " << c.mode << " error " << c.error;
    mvCleanup(id);
    Forget(id);
  }
}

TEST_F(MonitorLogin, BackoffStopsGrowingAndResetsAfterSuccess) {
  const uint32_t id = Init();
  // The wait grows by 5 s from the second failure, so failure 61 reaches 60 * 5 = 300 s. The
  // failure after this loop would give 305 s if growth went on, which makes it the first to show
  // the cap.
  for (int i = 0; i < 61; ++i) {
    const size_t made = FakeNodeHub::Get().Made();
    Node().ReplyLogin(12);
    Idle(id);
    // The first failure has made its node by now, so there is no countdown to run; later ones need
    // the seconds played through before a login can be answered again.
    if (FakeNodeHub::Get().Made() == made) SecondsToNextNode(id, 400);
  }
  {
    const size_t made = FakeNodeHub::Get().Made();
    Node().ReplyLogin(12);
    Idle(id);
    ASSERT_EQ(FakeNodeHub::Get().Made(), made);
    EXPECT_EQ(SecondsToNextNode(id, 400), 300u);
  }
  Login(id);
  EXPECT_EQ(Failures(id), 0u);
}

TEST_F(MonitorLogin, FailedNodeStartWaitsFiveSeconds) {
  // The hook runs for every node made, so the retries fail too until it is removed. The wait stays
  // at 5 s instead of growing as it does for refused logins.
  FakeNodeHub::Get().OnCreate([](FakeMonitorNode& n) { n.SetInitResult(0); });
  const uint32_t id = Init();
  EXPECT_EQ(FakeNodeHub::Get().Made(), 1u);
  EXPECT_EQ(MonitorLog::Get().Count("MonitorNode::Initialize, Init Node object falied"), 1);
  EXPECT_EQ(SecondsToNextNode(id, 20), 5u);
  EXPECT_EQ(SecondsToNextNode(id, 20), 5u);
  // The countdown from the last failed start is still running, so the first node that can start
  // also comes after 5 s, and it alone sends a login.
  FakeNodeHub::Get().OnCreate(nullptr);
  EXPECT_EQ(SecondsToNextNode(id, 20), 5u);
  EXPECT_EQ(Node().Requests(MV_METH_PEER_LOGIN).size(), 1u);
}

TEST_F(MonitorLogin, NoDataClassIsAFailedStart) {
  mvMonitorEnv().createDataClass = nullptr;
  const uint32_t id = Init();
  EXPECT_EQ(MonitorLog::Get().Count("MonitorNode::Initialize, Alloc DataClass object falied"), 1);
  // The node exists before the data class is asked for, so the failed start has to release it.
  EXPECT_TRUE(Node().Released());
  EXPECT_EQ(SecondsToNextNode(id, 20), 5u);
}

TEST_F(MonitorLogin, ServerRestartGivesLogoutThenLogin) {
  const uint32_t id = Init();
  Login(id);
  ASSERT_EQ(Events(id), (std::vector<MonitorEvent>{{0, MV_EVENT_LOGIN, 0}}));
  const char* notify = "Restart?why=maintenance";
  Node().Ext(Node().Handle(OwnName(id)), MV_METH_PEER_MESSAGE, notify, 0, 0, Server());
  Idle(id);
  EXPECT_EQ(Countdown(id), 1u);
  // Kept before the countdown ends, because Node() gives the next node after that. The released
  // fake can still be read for its log-out request.
  FakeMonitorNode* old = &Node();
  EXPECT_TRUE(old->Released());
  EXPECT_EQ(old->Requests(MV_METH_PEER_LOGOUT).size(), 1u);
  EXPECT_EQ(SecondsToNextNode(id, 5), 1u);
  Login(id);
  // The log-out survives the node start that came before the caller looked.
  EXPECT_EQ(Events(id), (std::vector<MonitorEvent>{{0, MV_EVENT_LOGOUT, 0}, {0, MV_EVENT_LOGIN, 0}}));
}

TEST_F(MonitorLogin, UnsyncNoticesRestart) {
  struct Case {
    bool onServer;      // the notice names the server object (else the own object)
    uint32_t method, word;
    bool fromServer;
    uint32_t delay;     // 0: no restart
  } cases[] = {
      {true, MV_METH_EXT_ERROR, 32, true, 1},
      {true, MV_METH_EXT_ERROR, 33, true, 0},
      {true, MV_METH_EXT_SYNC, 0, true, 3},
      {true, MV_METH_EXT_SYNC, 1, true, 0},
      {false, MV_METH_EXT_SYNC, 0, true, 3},
      {false, MV_METH_EXT_SYNC, 0, false, 0},  // a peer's sync action on the own object
  };
  for (const Case& c : cases) {
    FakeNodeHub::Get().Reset();
    const uint32_t id = Init();
    Login(id);
    // Gives the last row a sender other than the server; the same notice from the server restarts
    // the instance after 3 s.
    const uint32_t peer = Node().AddRemote("_CLT_someone", MV_CLASS_PEER);
    const uint32_t object = c.onServer ? Server() : Node().Handle(OwnName(id));
    Node().Ext(object, c.method, &c.word, 4, 0, c.fromServer ? Server() : peer);
    Idle(id);
    EXPECT_EQ(Countdown(id), c.delay) << c.onServer << " " << c.method << " " << c.word;
    // A restart ends the logged-in state as soon as the notice is handled, not when the countdown
    // runs out.
    EXPECT_EQ(mvMonitorList().Acquire(id)->LoggedIn(), c.delay == 0);
    mvCleanup(id);
    Forget(id);
  }
}

TEST_F(MonitorLogin, ServerCallTimeoutRestarts) {
  const uint32_t id = Init();
  Login(id);
  MV_PEER_CONN_INFO own{};
  // With this value the instance's own info is complete at the first reply, so its report to the
  // server goes out at once and there is a call to fail.
  own.Through = 2;
  Node().Reply(Server(), 0, &own, sizeof own, MONITOR_INFO_PARAM);
  Idle(id);
  const auto calls = Node().Requests(MV_METH_PEER_CALL);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text.rfind("16:(mvMonitorSvr){(Through){2}", 0), 0u) << calls[0].text;
  // The answer must carry the param of the recorded call, which ties it to that report.
  Node().Reply(Server(), 11, "", 0, calls[0].param);
  Idle(id);
  EXPECT_EQ(Countdown(id), 1u);
}

TEST_F(MonitorLogin, CleanupDuringRestartCountdown) {
  const uint32_t id = Init();
  Node().ReplyLogin(12);
  Idle(id);
  // A second failure is needed: the first restarts at once and leaves no countdown for the
  // clean-up to interrupt.
  Node().ReplyLogin(12);
  Idle(id);
  EXPECT_EQ(Countdown(id), 5u);
  mvCleanup(id);
  Forget(id);
  EXPECT_EQ(mvMonitorList().Count(), 0u);
  EXPECT_EQ(MonitorLog::Get().Count("CMVMonitor::Cleanup finish"), 1);
}

}  // namespace
