// Holder of one process-wide engine object: built on first Get, ended by Destroy.
// Trivially destructible and constant-initialised, so it is usable from any static
// context and no exit-time destructor races the module's own teardown.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>

template <class T>
class MVProcessObject {
 public:
  constexpr MVProcessObject() = default;
  MVProcessObject(const MVProcessObject&) = delete;
  MVProcessObject& operator=(const MVProcessObject&) = delete;

  T* Get() {
    if (T* p = ptr_.load(std::memory_order_acquire)) return p;
    std::lock_guard<std::mutex> guard(lock_);
    if (T* p = ptr_.load(std::memory_order_relaxed)) return p;
    T* made = std::make_unique<T>().release();
    ptr_.store(made, std::memory_order_release);
    return made;
  }

  void Destroy() {
    std::unique_ptr<T> gone;
    std::lock_guard<std::mutex> guard(lock_);
    gone.reset(ptr_.exchange(nullptr, std::memory_order_acq_rel));
  }

 private:
  std::mutex lock_;
  std::atomic<T*> ptr_{nullptr};
};
