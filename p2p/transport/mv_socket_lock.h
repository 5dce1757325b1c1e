// The socket lock and the dispatch event of the socket module.
//
// The socket lock: recursive, held only for short steps by the dispatch
// thread, the select thread and the node's callers. It tries for a short
// while before it sleeps, so a lock that is free again within microseconds
// costs no futex round trip on either side.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

inline void mvSpinRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class CMVSockLock {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (m_mu.try_lock()) return;
      mvSpinRelax();
    }
    m_mu.lock();
  }
  bool try_lock() { return m_mu.try_lock(); }
  void unlock() { m_mu.unlock(); }

 private:
  static constexpr int kSpins = 200;
  std::recursive_mutex m_mu;
};

// The dispatch event: auto-reset, one waiter (the dispatch thread). A set
// while the thread is awake is one atomic exchange; only a set that finds
// the thread asleep makes a system call.
class CMVDispEvent {
 public:
  void Set() {
    if (m_state.exchange(kSet) == kSleeping) Wake();
  }
  void Wait() {
    for (int spins = kSpins;;) {
      uint32_t v = m_state.load();
      if (v == kSet) {
        if (m_state.compare_exchange_strong(v, kClear)) return;
        continue;
      }
      if (spins > 0) {
        --spins;
        mvSpinRelax();
        continue;
      }
      if (v == kClear && !m_state.compare_exchange_strong(v, kSleeping)) continue;
      Sleep();
    }
  }

 private:
  static constexpr uint32_t kClear = 0, kSet = 1, kSleeping = 2;
  static constexpr int kSpins = 50;
  void Sleep();
  void Wake();
  std::atomic<uint32_t> m_state{kClear};  // the futex word
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
};
