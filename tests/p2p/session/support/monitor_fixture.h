// A fixture for monitor tests: instances on scripted nodes, a 5 ms timer (so
// mvEvent time-outs pass quickly) and one-second ticks that the test gives by
// hand, and the monitor's log lines.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "p2p/session/mv_monitor.h"
#include "p2p/session/mv_monitor_list.h"
#include "p2p/session/mv_monitor_log.h"
#include "tests/p2p/session/support/fake_monitor_node.h"
#include "tests/support/temp_dir.h"

namespace sessiontest {

// Equality takes in the priority, so whole lists from Events() compare exactly; HasEvent() looks
// at session and event alone.
struct MonitorEvent {
  uint32_t sess, event, prio;
  bool operator==(const MonitorEvent& o) const { return sess == o.sess && event == o.event && prio == o.prio; }
};

// One log for the whole process, because the monitor takes its sink as a plain function pointer,
// which can't carry an object. The mutex lets lines come in from other threads while a test counts
// them.
class MonitorLog {
 public:
  static MonitorLog& Get() {
    static MonitorLog log;
    return log;
  }
  static void Sink(uint32_t, const char* line) {
    MonitorLog& l = Get();
    std::lock_guard<std::mutex> g(l.m_cs);
    l.m_lines.emplace_back(line);
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> g(m_cs);
    int n = 0;
    // Counts lines, not occurrences: a line that holds the text twice adds one, and an empty text
    // matches every line.
    for (const std::string& s : m_lines) n += s.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(m_cs);
    return m_lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_cs);
    m_lines.clear();
  }

 private:
  std::mutex m_cs;
  std::vector<std::string> m_lines;
};

inline uint32_t FixtureSelectAddr(MV_ADDR* local, const MV_ADDR*) {
  *local = MV_ADDR{};
  local->ip[3] = 0x0100007F;
  return 1;
}

class MonitorFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, so the directory is made once and stays until the process ends, and the variable set
    // below still points at it in later suites.
    static brisca::test::TempDir docs;
    setenv("XDG_DOCUMENTS_DIR", docs.path().c_str(), 1);
    MonitorLogInstall(&MonitorLog::Sink);
    MonitorSetLogMask(0xFFFF);
  }

  void SetUp() override {
    // The whole environment is kept and put back in TearDown(), so no test's hooks or timing reach
    // the next one.
    m_saved = mvMonitorEnv();
    MonitorEnv& env = mvMonitorEnv();
    env.timing = MonitorTiming{};
    env.timing.tickMs = 5;
    // At 5 ms a tick, 2^30 ticks take about 62 days, so no second passes unless a test gives it.
    env.timing.ticksPerSecond = 1u << 30;  // seconds come from Second()
    env.timing.postRetryMs = 1;
    env.timing.restartPauseMs = 0;
    env.timing.cleanupPauseMs = 0;
    env.createNode = &FakeNodeHub::Create;
    env.createDataClass = &FakeNodeHub::CreateDataClass;
    env.selectAddr = &FixtureSelectAddr;
    FakeNodeHub::Get().Reset();
    MonitorLog::Get().Clear();
  }

  void TearDown() override {
    // Instances go first, while the nodes they use still exist; the hub's reset then ends the
    // nodes, and the environment comes back last.
    for (uint32_t id : m_ids) mvCleanup(id);
    m_ids.clear();
    FakeNodeHub::Get().Reset();
    mvMonitorEnv() = m_saved;
  }

  uint32_t Init(uint32_t mode = MV_MODE_CLIENT, const char* user = "user", const char* relays = "",
                MV_INIT_PARAM param = MV_INIT_PARAM{}) {
    uint32_t id = 0;
    // A failed start is recorded but doesn't stop the helper; the wait below lets the start-up
    // work finish before the test looks at the node.
    EXPECT_EQ(mvInitialize(&id, mode, user, "secret-pass", "127.0.0.1:7000", relays, &param, &MonitorLog::Sink), 0);
    m_ids.push_back(id);
    Idle(id);
    return id;
  }
  // For a test that cleans up an instance itself: TearDown() then doesn't call mvCleanup() for
  // that id again.
  void Forget(uint32_t id) { std::erase(m_ids, id); }

  FakeMonitorNode& Node() {
    FakeMonitorNode* n = FakeNodeHub::Get().Current();
    EXPECT_NE(n, nullptr);
    return *n;
  }
  uint32_t Server() { return Node().Handle(MONITOR_SERVER_OBJECT); }

  void Idle(uint32_t id) {
    MonitorRef mon = mvMonitorList().Acquire(id);
    // An ASSERT here leaves only this helper; the calling test goes on with the failure recorded.
    ASSERT_TRUE(mon);
    ASSERT_TRUE(mon->WaitIdle(10000));
  }
  void Second(uint32_t id, uint32_t n = 1) {
    for (uint32_t i = 0; i < n; ++i) {
      {
        // The reference ends with this block, before Idle() takes its own. Each tick is worked off
        // before the next is posted, so n seconds can't pile up in the queue.
        MonitorRef mon = mvMonitorList().Acquire(id);
        ASSERT_TRUE(mon);
        mon->PostMsg(MONITOR_MSG_TICK, 0, 0, 0, {});
      }
      Idle(id);
    }
  }
  std::string OwnName(uint32_t id) { return mvMonitorList().Acquire(id)->OwnName(); }
  // The server accepts the login; the node then holds the own object.
  void Login(uint32_t id) {
    // The object is added only when missing, so a second login on the same node makes no
    // duplicate, and it is in place before the reply is handled.
    if (Node().Handle(OwnName(id)) == 0) Node().AddRemote(OwnName(id), MV_CLASS_PEER);
    Node().ReplyLogin(0);
    Idle(id);
  }
  // Every event that comes within a short wait.
  std::vector<MonitorEvent> Events(uint32_t id) {
    std::vector<MonitorEvent> out;
    for (;;) {
      uint32_t s = 0, e = 0, p = 0;
      // Any result but 0 ends the list, so a time-out and an error look alike here.
      const int32_t r = mvEvent(id, &s, &e, &p, 30);
      if (r != 0) break;
      out.push_back({s, e, p});
    }
    return out;
  }
  static bool HasEvent(const std::vector<MonitorEvent>& evs, uint32_t sess, uint32_t event) {
    for (const MonitorEvent& e : evs) {
      if (e.sess == sess && e.event == event) return true;
    }
    return false;
  }
  // A client session to "_CMR_<camera>" taken to connected: open, reply, sync.
  uint32_t Connect(uint32_t id, const char* camera = "cam1") {
    uint32_t sess = 0;
    EXPECT_EQ(mvOpen(id, camera, &sess), 0);
    const uint32_t peer = Node().Handle(std::string("_CMR_") + camera);
    // The name is built from the session id: session 3 gives "DAT:3/99", and the reply text is
    // then "SessOpen?Data=DAT:3/99". The session id also goes along as the reply's parameter.
    const std::string data = "DAT:" + std::to_string(sess) + "/99";
    const std::string text = "SessOpen?Data=" + data;
    Node().Reply(peer, 0, text.c_str(), 0, sess);
    Idle(id);
    // The object exists only after the monitor has handled the reply, hence the wait above; the
    // sync can't be sent without its handle.
    const uint32_t dataObj = Node().Handle(data);
    EXPECT_NE(dataObj, 0u);
    const uint32_t action = 1;
    Node().Ext(dataObj, MV_METH_EXT_SYNC, &action, 4, 0, peer);
    Idle(id);
    return sess;
  }
  uint32_t DataObj(uint32_t sess) { return Node().Handle("DAT:" + std::to_string(sess) + "/99"); }

  uint32_t Countdown(uint32_t id) {
    MonitorRef mon = mvMonitorList().Acquire(id);
    std::lock_guard<std::recursive_mutex> g(mon->MainLock());
    return mon->RestartCountdown();
  }
  // Seconds until the next node is made (at most limit).
  uint32_t SecondsToNextNode(uint32_t id, uint32_t limit) {
    const size_t made = FakeNodeHub::Get().Made();
    uint32_t n = 0;
    // With limit 3 the loop gives up to four seconds, so a result of 4 means that no node came
    // within the first three.
    while (FakeNodeHub::Get().Made() == made && n <= limit) {
      Second(id);
      ++n;
    }
    return n;
  }

  std::vector<uint32_t> m_ids;

 private:
  MonitorEnv m_saved;
};

}  // namespace sessiontest
