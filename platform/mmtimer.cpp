/*
 * Runs an action periodically on a thread, or on demand in the caller's thread. MmTimer's Start
 * stores the action and launches Run, which waits on the condition variable until the next
 * deadline or Stop. The timer frees its lock while the action runs; the manual source keeps it
 * held.
 */
#include "platform/mmtimer.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

namespace brisca {

void RaiseThreadPriority() {
  // Linux applies PRIO_PROCESS to a single thread when given a thread id.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  // -1 is also a valid nice value, so only errno tells a failure apart.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, tid);
  if (nice == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, nice - 1);  // refused without CAP_SYS_NICE: ignored
}

bool MmTimer::Start(uint32_t periodMs, std::function<void()> action) {
  if (periodMs == 0 || !action) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (thread_.joinable()) return false;
  stop_ = false;
  action_ = std::move(action);
  try {
    thread_ = std::thread(&MmTimer::Run, this, periodMs);
  } catch (const std::system_error&) {
    action_ = nullptr;
    return false;
  }
  return true;
}

void MmTimer::Stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
    // Taking the handle out lets the join happen without the lock, which Run needs to finish.
    t = std::move(thread_);
  }
  cv_.notify_all();
  // When the action itself calls Stop, the thread cannot join itself and is detached instead.
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  if (t.joinable()) t.detach();
  std::lock_guard<std::mutex> guard(lock_);
  action_ = nullptr;
}

void MmTimer::Run(uint32_t periodMs) {
  RaiseThreadPriority();
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC
  const auto period = std::chrono::milliseconds(periodMs);
  auto deadline = Clock::now() + period;
  std::unique_lock<std::mutex> guard(lock_);
  while (!stop_) {
    if (cv_.wait_until(guard, deadline, [this] { return stop_; })) break;
    // Runs a copy, so clearing action_ in Stop cannot destroy the function during the call.
    std::function<void()> action = action_;
    guard.unlock();
    if (action) action();
    guard.lock();
    // Ticks that passed while we were late merge into the one just given.
    deadline += period;
    const auto now = Clock::now();
    // With period 10, deadline 100 and now 125, this adds (25 / 10 + 1) * 10 = 30. The next tick
    // is at 130, still on the original grid.
    if (deadline <= now) deadline += ((now - deadline) / period + 1) * period;
  }
}

bool ManualTickSource::Start(uint32_t, std::function<void()> action) {
  std::lock_guard<std::mutex> guard(lock_);
  if (action_ || !action) return false;
  if (failNext_) {
    failNext_ = false;
    return false;
  }
  action_ = std::move(action);
  return true;
}

void ManualTickSource::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  action_ = nullptr;
}

bool ManualTickSource::Tick() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!action_) return false;
  // Stop in another thread waits for this call to end; the action must not call this source's
  // methods, as they take the same lock.
  action_();
  return true;
}

bool ManualTickSource::Started() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<bool>(action_);
}

}  // namespace brisca
