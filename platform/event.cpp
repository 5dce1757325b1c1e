#include "platform/event.h"

#include <chrono>

namespace brisca {

void Event::Set() {
  // Notified under the lock: a waiter that wakes may destroy the event at once.
  std::lock_guard<std::mutex> guard(lock_);
  set_ = true;
  cv_.notify_one();
}

void Event::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  set_ = false;
}

bool Event::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  if (timeoutMs == kInfinite) {
    cv_.wait(guard, [this] { return set_; });
  } else if (!cv_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return set_; })) {
    return false;
  }
  set_ = false;
  return true;
}

}  // namespace brisca
