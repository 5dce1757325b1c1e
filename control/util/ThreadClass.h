// Base of the control's worker threads: start with retries, stop request, waits, CPU times.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "control/util/CriticalSection.h"

// A subclass supplies Thread(), polls the stop request (GetStopRequest) and IsRunning() in its
// loop, and stops its thread (Kill with a negative time-out) in its own destructor before its
// members go.
class CThreadClass {
 public:
  static constexpr int kNameSize = 100;
  static constexpr int kCreateAttempts = 10;
  static constexpr int kKillRepeatMs = 10;  // how often a waiting Kill raises the stop request again

  CThreadClass() = default;
  CThreadClass(const CThreadClass&) = delete;
  CThreadClass& operator=(const CThreadClass&) = delete;

  // Keeps at most 99 characters; gives the length kept.
  virtual int32_t SetName(const char* name);
  virtual int32_t IsRunning();
  virtual int32_t IsExited();
  // Raises the stop request and returns at once.
  virtual int32_t Stop();
  // 0: raise the stop request only; below 0: wait for the body without limit; above 0: the same,
  // with a log line when that many milliseconds pass first (the wait goes on: a thread is never
  // terminated). 1 when the body was seen to end during the wait, else 0.
  virtual int32_t Kill(int32_t timeoutMs);
  virtual ~CThreadClass();
  virtual int32_t Thread();
  // 0 started; -1 a thread of this object still runs; -2 no thread could be created. The
  // default stack size is always used.
  virtual int32_t Start(uint32_t stackSize = 0);
  // 1 when the time ran out while the thread ran, 0 when it stopped running first.
  virtual int32_t WaitExit(int32_t timeoutMs, int32_t stepMs);
  // 0 when the body called SetStarted (before or during the wait); -1 not running at the call;
  // -2 stopped running or timed out first. A time-out of 0 or less waits without limit.
  virtual int32_t WaitStarted(int32_t timeoutMs);
  // 0 initially, -1 while (or after) a WaitStarted waits, 1 once it saw SetStarted.
  virtual int32_t GetState();
  // 0 when a WaitStarted was waiting; 1 otherwise (the start is still remembered).
  virtual int32_t SetStarted();
  virtual int32_t ThreadEntry();

  int32_t GetStopRequest() const { return m_nStop.load(); }
  void SetStopRequest(int32_t value) { m_nStop.store(value); }
  std::string GetName() const;

  CCriticalSection m_critical;  // for the subclass's own state

 protected:
  // Creates the OS thread running TheThread; 0, or an errno value. Tests replace it.
  virtual int LaunchThread(size_t stackSize);

  std::atomic<int32_t> m_nStop{1};

 private:
  static int32_t TheThread(CThreadClass* self);
  void ShowThreadTime();
  bool OnOwnThread() const;
  bool RunningLocked() const { return m_nRun.load() != 0 && m_nExited.load() == 0; }
  void WaitExitedLocked(std::unique_lock<std::mutex>& lock);
  void Join();

  mutable std::mutex m_nameLock;
  char m_szName[kNameSize] = {};

  std::mutex m_startLock;  // held by Start while it creates the thread
  std::thread m_thread;
  std::atomic<std::thread::id> m_workerId{};

  // Guards changes of the flags below that waiters wait for.
  std::mutex m_stateLock;
  std::condition_variable m_stateCv;
  std::atomic<uint32_t> m_nExited{1};
  std::atomic<uint32_t> m_nRun{0};
  std::atomic<int32_t> m_nState{0};
  bool m_bStartedLatch = false;

  uint64_t m_startKernel100ns = 0;
  uint64_t m_startUser100ns = 0;
};
