// Polls a condition until it holds or the bound passes.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace brisca::test {

inline bool WaitFor(const std::function<bool()>& done, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brisca::test
