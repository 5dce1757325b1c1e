// Driving nodes by hand: the 50 ms tick, and running socket events and
// dispatch until nothing is left.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "p2p/session/mv_node.h"
#include "platform/msvc_rand.h"
#include "tests/p2p/session/support/session_fabric.h"

namespace sessiontest {

constexpr uint32_t kIdleWaitMs = 20000;

// The socket timer's tick, by hand.
class TimerTick {
 public:
  explicit TimerTick(CMVNode& node, uint32_t startMs = 1000) : m_node(node), m_ms(startMs) {}
  // n steps of 100 ms (two ticks each), each run to idle.
  bool Steps(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      for (int t = 0; t < 2; ++t) m_node.TimerTick(m_ms += 50);
      if (!m_node.WaitIdle(kIdleWaitMs)) return false;
    }
    return true;
  }
  uint32_t Ms() const { return m_ms; }

 private:
  CMVNode& m_node;
  uint32_t m_ms;
};

// Runs the nodes' dispatch until idle.
inline bool RunUntilIdle(std::initializer_list<CMVNode*> nodes) {
  for (CMVNode* n : nodes) {
    if (!n->WaitIdle(kIdleWaitMs)) return false;
  }
  return true;
}

// Hands over socket events and runs dispatch until neither has work.
inline bool RunUntilIdle(SessionFabric& fabric, std::initializer_list<CMVNode*> nodes) {
  for (int round = 0; round < 10000; ++round) {
    const uint32_t moved = fabric.Pump();
    if (!RunUntilIdle(nodes)) return false;
    if (moved == 0 && fabric.Pending() == 0) return true;
  }
  return false;
}

// Seeds the calling thread's runtime generator; the default seed comes back after.
class ScopedThreadSeed {
 public:
  explicit ScopedThreadSeed(uint32_t seed) { brisca::MsvcSrand(seed); }
  ~ScopedThreadSeed() { brisca::MsvcSrand(1); }
};

}  // namespace sessiontest
