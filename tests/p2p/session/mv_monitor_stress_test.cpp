// Monitor calls from several threads at once, and clean-up while they run.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "p2p/session/mv_monitor.h"
#include "tests/p2p/session/support/monitor_fixture.h"

namespace {

using sessiontest::FakeMonitorNode;
using sessiontest::FakeNodeHub;
using sessiontest::MonitorFixture;

// The tests here use local threads that take their variables by reference, so each thread is
// joined with get() before those variables go out of scope.
class MonitorThreads : public MonitorFixture {};

TEST_F(MonitorThreads, EventsReadsWritesAndCallbacksThenCleanup) {
  const uint32_t id = Init();
  Login(id);
  const uint32_t sess = Connect(id);
  const uint32_t data = DataObj(sess);
  const uint32_t peer = Node().Handle("_CMR_cam1");
  // The handler is in place before the threads start. A read answers 24, and a remain query sets
  // uResult to 1.
  Node().SetDataHandler([](uint32_t method, void* block) -> uint32_t {
    if (method == MV_METH_DATA_READ) return 24;
    if (method == MV_METH_DATA_REMAIN) static_cast<MONITOR_DATA_REMAIN*>(block)->uResult = 1;
    return 0;
  });
  std::atomic<uint32_t> calls{0};
  std::atomic<bool> stopCallbacks{false};
  auto waiter = std::async(std::launch::async, [&] {
    for (;;) {
      uint32_t s = sess, e = 0, p = 4;
      const int32_t r = mvEvent(id, &s, &e, &p, 20);
      // Any other result, a time-out included, keeps the loop going. Only these two codes end the
      // thread, and the test counts on clean-up to cause one of them; otherwise waiter.get() below
      // would block.
      if (r == MV_ERROR_INIT || r == MV_ERROR_BADPARAM) return r;
    }
  });
  auto io = std::async(std::launch::async, [&] {
    uint8_t buf[256] = {};
    for (;;) {
      uint32_t prio = 0;
      // The counter doubles as the source of the priority: calls 0, 1, 2, 3, 4 write at 0, 1, 2,
      // 3, 0.
      const int32_t w = mvWrite(id, sess, buf, sizeof buf, calls % 4);
      mvRead(id, sess, buf, sizeof buf, &prio);
      MV_INFO info;
      mvInfo(id, sess, &info);
      ++calls;
      if (w == MV_ERROR_INIT || w == MV_ERROR_BADPARAM) return w;
    }
  });
  auto node = std::async(std::launch::async, [&] {
    MV_PEER_CONN_INFO info{};
    uint32_t n = 0;
    while (!stopCallbacks) {
      const uint32_t ev[2] = {0, n % 4};
      // Even n announces a read and odd n a write, so reads come with 0 or 2 in the second event
      // word and writes with 1 or 3.
      Node().Ext(data, (n & 1) != 0 ? MV_METH_DATA_WRITE : MV_METH_DATA_READ, ev, sizeof ev, 0, peer);
      info.Through = n % 3;
      Node().Reply(peer, 0, &info, sizeof info, MONITOR_INFO_PARAM);
      ++n;
    }
  });
  // The loop ends after 3000 io rounds or 20000 sleeps of at least 1 ms, so a slow machine cannot
  // hang it. A tick goes in every 100 rounds.
  for (int i = 0; i < 20000 && calls < 3000; ++i) {
    if (i % 100 == 0) mvMonitorList().Acquire(id)->PostMsg(MONITOR_MSG_TICK, 0, 0, 0, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The callback thread calls into the node itself, so it is joined before clean-up. The waiter
  // and io threads keep running, because clean-up is meant to meet them inside their calls.
  stopCallbacks = true;
  node.get();
  mvCleanup(id);
  Forget(id);
  const int32_t w = waiter.get();
  EXPECT_TRUE(w == MV_ERROR_INIT || w == MV_ERROR_BADPARAM) << w;
  const int32_t i = io.get();
  EXPECT_TRUE(i == MV_ERROR_INIT || i == MV_ERROR_BADPARAM) << i;
  EXPECT_GE(calls.load(), 1u);
}

// Clean-up waits for a node start that is under way, and another instance
// keeps working meanwhile.
TEST_F(MonitorThreads, CleanupWaitsForAStartUnderWay) {
  const uint32_t other = Init(MV_MODE_CLIENT, "other");
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  FakeNodeHub::Get().OnCreate([&](FakeMonitorNode&) {
    std::unique_lock<std::mutex> lock(mu);
    inside = true;
    cv.notify_all();
    // The wait gives up mu while it blocks, which lets the test thread see inside and later set
    // release.
    cv.wait(lock, [&] { return release; });
  });
  uint32_t id = 0;
  MV_INIT_PARAM p{};
  auto init = std::async(std::launch::async, [&] {
    return mvInitialize(&id, MV_MODE_CLIENT, "u", "p", "127.0.0.1:1", "", &p, nullptr);
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside; }));
  }
  // The hook is still blocked here, so a result of 0 shows that mvInitialize does not wait for the
  // node to be created.
  ASSERT_EQ(init.get(), 0);
  auto cleanup = std::async(std::launch::async, [&] { mvCleanup(id); });
  // The other instance answers while this one is stuck in its start.
  uint32_t sess = 0;
  EXPECT_EQ(mvOpen(other, "camX", &sess), 0);
  EXPECT_EQ(cleanup.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  {
    // Setting release under mu means the hook cannot miss the notification between its check and
    // its wait.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  cleanup.get();
  uint32_t s = 0, e = 0, pr = 0;
  EXPECT_EQ(mvEvent(id, &s, &e, &pr, 10), MV_ERROR_BADPARAM);
  // The hook refers to locals of this test, so it is removed before they are destroyed.
  FakeNodeHub::Get().OnCreate(nullptr);
}

}  // namespace
