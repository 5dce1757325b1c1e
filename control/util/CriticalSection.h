// Re-entrant lock that knows its recursion count and owning thread, for diagnostics.
#pragma once
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

class CCriticalSection {
 public:
  void lock() {
    m_mutex.lock();
    Entered();
  }
  bool try_lock() {
    if (!m_mutex.try_lock()) return false;
    Entered();
    return true;
  }
  void unlock() {
    if (m_count.fetch_sub(1, std::memory_order_relaxed) == 1) m_owner.store(0, std::memory_order_relaxed);
    m_mutex.unlock();
  }
  // Recursion depth of the owner, 0 when free.
  int32_t LockCount() const { return m_count.load(std::memory_order_relaxed); }
  // Kernel thread id of the owner, 0 when free.
  unsigned long OwningThread() const { return m_owner.load(std::memory_order_relaxed); }

 private:
  void Entered() {
    m_count.fetch_add(1, std::memory_order_relaxed);
    m_owner.store(static_cast<unsigned long>(gettid()), std::memory_order_relaxed);
  }
  std::recursive_mutex m_mutex;
  std::atomic<int32_t> m_count{0};
  std::atomic<unsigned long> m_owner{0};
};
