// Holder of one process-wide engine object: built on first Get, ended by
// Destroy (or at exit). Constant-initialised, so usable from any static context.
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
    if (!obj_) {
      obj_ = std::make_unique<T>();
      ptr_.store(obj_.get(), std::memory_order_release);
    }
    return obj_.get();
  }

  void Destroy() {
    std::unique_ptr<T> gone;
    std::lock_guard<std::mutex> guard(lock_);
    ptr_.store(nullptr, std::memory_order_release);
    gone = std::move(obj_);
  }

 private:
  std::mutex lock_;
  std::unique_ptr<T> obj_;
  std::atomic<T*> ptr_{nullptr};
};
