#include "control/util/ThreadClass.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Body that runs until released; it heeds the stop request only when told to.
class Worker : public CThreadClass {
 public:
  ~Worker() override {
    release = true;
    Kill(-1);
  }
  int32_t Thread() override {
    ++runs;
    char os[16] = {};
    pthread_getname_np(pthread_self(), os, sizeof os);
    osName = os;
    if (setStartedFirst) SetStarted();
    if (setStartedAfter > 0ms) {
      std::this_thread::sleep_for(setStartedAfter);
      // Only once the owner waits, however late it comes to the wait.
      while (GetState() != -1 && GetStopRequest() == 0) std::this_thread::sleep_for(1ms);
      setStartedResult = SetStarted();
    }
    while (!release) {
      if (heedStop && GetStopRequest() != 0) break;
      std::this_thread::sleep_for(1ms);
    }
    finished = true;
    return 7;
  }
  std::atomic<bool> release{false};
  std::atomic<bool> heedStop{true};
  std::atomic<bool> setStartedFirst{false};
  std::chrono::milliseconds setStartedAfter{0};
  std::atomic<int32_t> setStartedResult{99};
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::string osName;
};

struct Flags {
  int32_t exited, running;
  bool stop;
};

Flags Observe(CThreadClass& t) { return {t.IsExited(), t.IsRunning(), t.GetStopRequest() != 0}; }

void ExpectFlags(CThreadClass& t, Flags want, const char* state) {
  const Flags got = Observe(t);
  EXPECT_EQ(want.exited, got.exited) << state;
  EXPECT_EQ(want.running, got.running) << state;
  EXPECT_EQ(want.stop, got.stop) << state;
}

TEST(ThreadClassTest, StateTable) {
  Worker w;
  w.heedStop = false;
  ExpectFlags(w, {1, 0, true}, "constructed");
  EXPECT_EQ(0, w.Kill(-1));  // never started: returns at once

  ASSERT_EQ(0, w.Start(0));
  ExpectFlags(w, {0, 1, false}, "started");
  while (w.runs == 0) std::this_thread::sleep_for(1ms);
  ExpectFlags(w, {0, 1, false}, "body running");

  EXPECT_EQ(0, w.Kill(0));
  ExpectFlags(w, {0, 0, true}, "asked to stop, body still running");
  EXPECT_FALSE(w.finished);

  // The body now ends on the stop request that Kill raises again, so Kill finds it running.
  w.SetStopRequest(0);
  w.heedStop = true;
  EXPECT_EQ(1, w.Kill(-1));
  EXPECT_TRUE(w.finished);
  ExpectFlags(w, {1, 0, true}, "body returned");
}

TEST(ThreadClassTest, RestartAndStartWhileRunning) {
  Worker w;
  ASSERT_EQ(0, w.Start(0));
  EXPECT_EQ(-1, w.Start(0));
  EXPECT_EQ(0, w.GetState());
  EXPECT_EQ(1, w.Kill(-1));
  EXPECT_EQ(0, w.Start(0));  // again after the body returned
  EXPECT_EQ(1, w.Kill(-1));
  EXPECT_EQ(2, w.runs.load());

  // Start after Kill(0) waits for the old body instead of running two.
  w.heedStop = false;
  ASSERT_EQ(0, w.Start(0));
  while (w.runs < 3) std::this_thread::sleep_for(1ms);
  w.Kill(0);
  // The old body ends once it heeds the stop request; the new one then runs until the Kill
  // below, however late that comes.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    w.heedStop = true;
  });
  ASSERT_EQ(0, w.Start(0));
  releaser.join();
  EXPECT_TRUE(w.finished);
  EXPECT_EQ(1, w.Kill(-1));
  EXPECT_EQ(4, w.runs.load());
}

// Thread creation fails a given number of times.
class FailingLaunch : public Worker {
 public:
  int LaunchThread(size_t stackSize) override {
    ++launches;
    if (failures > 0) {
      --failures;
      return EAGAIN;
    }
    return CThreadClass::LaunchThread(stackSize);
  }
  int failures = 0;
  int launches = 0;
};

TEST(ThreadClassTest, CreationRetries) {
  {
    FailingLaunch w;
    w.failures = CThreadClass::kCreateAttempts;
    EXPECT_EQ(-2, w.Start(0));
    EXPECT_EQ(CThreadClass::kCreateAttempts, w.launches);
    ExpectFlags(w, {1, 0, true}, "start failed");
    EXPECT_EQ(0, w.runs.load());
  }
  {
    FailingLaunch w;
    w.failures = CThreadClass::kCreateAttempts - 1;
    EXPECT_EQ(0, w.Start(0));
    EXPECT_EQ(CThreadClass::kCreateAttempts, w.launches);
    EXPECT_EQ(1, w.Kill(-1));
    EXPECT_EQ(1, w.runs.load());
  }
}

TEST(ThreadClassTest, KillWithTimeLimitWaitsForTheBody) {
  Worker w;
  w.heedStop = false;
  ASSERT_EQ(0, w.Start(0));
  std::thread releaser([&] {
    // Kill raises the stop request once it has found the body running; release it only
    // after that and after the 10 ms limit.
    while (w.GetStopRequest() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    w.release = true;
  });
  EXPECT_EQ(1, w.Kill(10));  // the limit passes; the thread is not terminated
  EXPECT_TRUE(w.finished);
  EXPECT_EQ(1, w.IsExited());
  releaser.join();
}

TEST(ThreadClassTest, WaitExitTable) {
  struct Row {
    const char* what;
    bool start;
    int stopAfterMs;  // -1: never
    int32_t timeout, step;
    int32_t want;
  };
  const Row rows[] = {
      {"not running, timeout 0", false, -1, 0, 10, 1},
      {"not running, timeout 50", false, -1, 50, 10, 0},
      {"runs past the timeout", true, -1, 50, 5, 1},
      {"step below 1 counts as 1", true, -1, 20, 0, 1},
      {"stopped first", true, 30, 60000, 100, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Worker w;
    if (row.start) {
      ASSERT_EQ(0, w.Start(0));
    }
    std::thread stopper;
    if (row.stopAfterMs >= 0) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(row.stopAfterMs));
        w.Stop();
      });
    }
    EXPECT_EQ(row.want, w.WaitExit(row.timeout, row.step));
    if (stopper.joinable()) stopper.join();
  }
}

// The watchdog's way: the body sleeps with WaitExit on itself and ends when stopped.
class Sleeper : public CThreadClass {
 public:
  ~Sleeper() override { Kill(-1); }
  int32_t Thread() override {
    while (IsRunning()) {
      ++turns;
      WaitExit(60000, 100);
    }
    return 0;
  }
  std::atomic<int> turns{0};
};

TEST(ThreadClassTest, SelfWaitEndsOnKill) {
  Sleeper s;
  ASSERT_EQ(0, s.Start(0));
  while (s.turns == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(1, s.Kill(-1));
  EXPECT_EQ(1, s.turns.load());
}

TEST(ThreadClassTest, WaitStartedTable) {
  {
    Worker w;
    EXPECT_EQ(-1, w.WaitStarted(100));  // not running
    EXPECT_EQ(1, w.SetStarted());       // nobody waits
    EXPECT_EQ(0, w.GetState());
  }
  {
    Worker w;  // SetStarted before the wait is not missed
    w.setStartedFirst = true;
    ASSERT_EQ(0, w.Start(0));
    while (w.runs == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(0, w.WaitStarted(0));
    EXPECT_EQ(1, w.GetState());
  }
  {
    Worker w;  // SetStarted during the wait
    w.setStartedAfter = 30ms;
    ASSERT_EQ(0, w.Start(0));
    EXPECT_EQ(0, w.WaitStarted(60000));
    EXPECT_EQ(1, w.GetState());
    w.Kill(-1);
    EXPECT_EQ(0, w.setStartedResult.load());
  }
  {
    Worker w;  // never ready: times out
    ASSERT_EQ(0, w.Start(0));
    EXPECT_EQ(-2, w.WaitStarted(30));
    EXPECT_EQ(-1, w.GetState());
  }
  {
    Worker w;  // stops running without SetStarted, no time limit
    ASSERT_EQ(0, w.Start(0));
    std::thread stopper([&] {
      std::this_thread::sleep_for(20ms);
      w.Stop();
    });
    EXPECT_EQ(-2, w.WaitStarted(0));
    stopper.join();
  }
  {
    Worker w;  // a restart forgets the previous run's SetStarted
    w.setStartedFirst = true;
    ASSERT_EQ(0, w.Start(0));
    EXPECT_EQ(0, w.WaitStarted(0));
    w.Kill(-1);
    w.setStartedFirst = false;
    ASSERT_EQ(0, w.Start(0));
    EXPECT_EQ(-2, w.WaitStarted(30));
  }
}

TEST(ThreadClassTest, Names) {
  Worker w;
  const std::string longName(150, 'n');
  EXPECT_EQ(99, w.SetName(longName.c_str()));
  EXPECT_EQ(longName.substr(0, 99), w.GetName());
  EXPECT_EQ(12, w.SetName("CRtspStream1"));
  EXPECT_EQ(0, w.SetName(nullptr));
  EXPECT_EQ("", w.GetName());

  EXPECT_EQ(22, w.SetName("CRtspCheckThreadLonger"));
  ASSERT_EQ(0, w.Start(0));
  w.Kill(-1);
  EXPECT_EQ("CRtspCheckThrea", w.osName);  // the system keeps 15 characters
}

TEST(ThreadClassTest, ThousandStartStopRounds) {
  // The body ends only on the stop request: a request lost at start would hang here.
  Worker w;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(0, w.Start(0)) << i;
    if (i % 3 == 0) {
      ASSERT_EQ(1, w.Kill(-1)) << i;
    } else if (i % 3 == 1) {
      w.Kill(0);  // the next Start waits for this body
    } else {
      w.Stop();
      ASSERT_EQ(0, w.WaitExit(60000, 1)) << i;
    }
  }
  w.Kill(-1);
  EXPECT_EQ(1000, w.runs.load());
}

}  // namespace
