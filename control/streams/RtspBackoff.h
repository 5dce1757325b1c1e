// The RTSP client's back-off between connection attempts. It only grows: it is never set back
// after a connection that ran.
#pragma once
#include <cstdint>

struct RtspBackoffRule {
  uint32_t startMs = 500;          // before the first attempt
  uint32_t stepMs = 500;           // added before each attempt while below the ceiling...
  uint32_t randomMs = 500;         // ...plus rand() modulo this
  uint32_t ceilingMs = 10000;      // at or above it, the value is set to it before each attempt
  uint32_t probeFailAddMs = 500;   // added after a failed reachability probe...
  uint32_t probeFailLimitMs = 20000;  // ...while below this
};

class CRtspBackoff {
 public:
  explicit CRtspBackoff(const RtspBackoffRule& rule = {}) : m_rule(rule), m_nValue(rule.startMs) {}

  // Before each attempt; random is a value of rand() (0..32767).
  void Grow(uint32_t random) {
    if (m_nValue < m_rule.ceilingMs)
      m_nValue += m_rule.stepMs + (m_rule.randomMs ? random % m_rule.randomMs : 0);
    else
      m_nValue = m_rule.ceilingMs;
  }
  void OnProbeFailed() {
    if (m_nValue < m_rule.probeFailLimitMs) m_nValue += m_rule.probeFailAddMs;
  }
  uint32_t Value() const { return m_nValue; }

 private:
  RtspBackoffRule m_rule;
  uint32_t m_nValue;
};
