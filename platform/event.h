// Auto-reset event: Set wakes one waiter, or the next Wait when nobody waits.
// Setting an event that is already set keeps a single wake.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace brisca {

class Event {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  explicit Event(bool initiallySet = false) : set_(initiallySet) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // True when the event was set (and is reset again by this wait); false on time-out.
  bool Wait(uint32_t timeoutMs = kInfinite);

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool set_;
};

}  // namespace brisca
