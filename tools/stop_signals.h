// SIGINT and SIGTERM as a tool's request to stop: blocked in every thread from the start, and
// waited for on the main thread.
#pragma once
#include <signal.h>

#include <chrono>

namespace brisca::tools {

// Blocks both signals for this thread and the threads it starts; call before starting any.
inline sigset_t BlockStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  return stops;
}

// Returns once a stop signal came or seconds passed (0: no limit).
inline void WaitForStop(const sigset_t& stops, unsigned long seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    timespec wait{1, 0};
    if (seconds != 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      if (left.count() < 1000) wait = timespec{0, static_cast<long>(left.count()) * 1000000L};
    }
    if (sigtimedwait(&stops, nullptr, &wait) > 0) return;
  }
}

}  // namespace brisca::tools
