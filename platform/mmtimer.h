// Periodic tick sources. MmTimer is the multimedia timer: a thread that runs
// an action on absolute CLOCK_MONOTONIC deadlines; ticks missed while the
// thread was late merge into one. ManualTickSource ticks only when told to.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace brisca {

class TickSource {
 public:
  virtual ~TickSource() = default;
  // Starts calling action once per period. False when already started or the
  // source cannot run.
  virtual bool Start(uint32_t periodMs, std::function<void()> action) = 0;
  // After Stop returns the action is not running and is never called again.
  virtual void Stop() = 0;
};

class MmTimer final : public TickSource {
 public:
  MmTimer() = default;
  ~MmTimer() override { Stop(); }
  MmTimer(const MmTimer&) = delete;
  MmTimer& operator=(const MmTimer&) = delete;

  bool Start(uint32_t periodMs, std::function<void()> action) override;
  void Stop() override;

 private:
  void Run(uint32_t periodMs);

  std::mutex lock_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::function<void()> action_;
  std::thread thread_;
};

class ManualTickSource final : public TickSource {
 public:
  ManualTickSource() = default;
  ~ManualTickSource() override { Stop(); }
  ManualTickSource(const ManualTickSource&) = delete;
  ManualTickSource& operator=(const ManualTickSource&) = delete;

  bool Start(uint32_t periodMs, std::function<void()> action) override;
  void Stop() override;
  // Runs the action once in the calling thread; false when not started.
  bool Tick();
  bool Started();
  // Makes the next Start fail (a source that cannot run).
  void FailNextStart() { failNext_ = true; }

 private:
  std::mutex lock_;
  std::function<void()> action_;
  bool failNext_ = false;
};

// Raises the calling thread's scheduling priority a little. Best effort: the
// system may refuse, which is not an error for the caller.
void RaiseThreadPriority();

}  // namespace brisca
