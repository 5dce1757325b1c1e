// A process-wide setting that any thread may read and replace as a whole.
#pragma once
#include <mutex>

namespace brisca {

template <class T>
class LockedSetting {
 public:
  T Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  void Set(const T& value) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = value;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace brisca
