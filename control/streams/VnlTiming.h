// Timing of the vendor-protocol stream client, and its reconnection back-off.
#pragma once
#include <cstdint>
#include <functional>

struct VnlTiming {
  // Back-off: grows by step before each connection attempt while below max; after a login or a
  // stream start that succeeds, back to start, so that the next wait is start + step.
  int32_t backoffStartMs = 1000;
  int32_t backoffStepMs = 1000;
  int32_t backoffMaxMs = 10000;
  int32_t waitStepMs = 100;           // waits wake this often to see a stop
  int32_t connectTimeoutMs = 5000;    // bound of one connect
  int32_t sendTimeoutMs = 5000;       // bound of one packet's send on a running link
  int32_t sliceMs = 100;              // connect and send waits are cut into slices
  int32_t heartbeatMs = 10000;
  int32_t selectMs = 100;             // longest wait for the link to become readable
  int32_t idleWaitMs = 30;            // pause after a wait that saw nothing
  int32_t loginRefusedWaitMs = 10000;
  int32_t ringFullLimitMs = 20;       // fewer than 5 free video slots: WaitExit(limit, step)
  int32_t ringFullStepMs = 100;
  int32_t ringLowSleepMs = 5;         // fewer than 3 free video slots
  int32_t finalDrainMs = 200;         // the final stream stop: send bound, then drain bound
  // Told of every back-off wait before it starts (observers and tests).
  std::function<void(int32_t waitMs)> onBackoffWait;
};

class CVnlBackoff {
 public:
  explicit CVnlBackoff(const VnlTiming& t) : m_start(t.backoffStartMs), m_step(t.backoffStepMs), m_max(t.backoffMaxMs),
                                            m_value(t.backoffStartMs) {}
  // Before each connection attempt.
  void Grow() {
    if (m_value < m_max) m_value += m_step;
  }
  // After a login or stream start that succeeds: the wait after that link is the first one.
  void Reset() { m_value = m_start + m_step < m_max ? m_start + m_step : m_max; }
  int32_t Value() const { return m_value; }

 private:
  int32_t m_start, m_step, m_max;
  int32_t m_value;
};
