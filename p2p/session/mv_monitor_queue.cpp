/*
 * Passes work between threads through two first-in, first-out queues, each with its own mutex and
 * condition variable. A message consumer loops over Take and Done, and the busy flag between the
 * two calls lets WaitIdle tell an empty queue from finished work. Event readers use Pop, which
 * does not block, and call Wait when it reports empty. Stopping either queue is final.
 */
#include "p2p/session/mv_monitor_queue.h"

#include <chrono>
#include <utility>

namespace {
constexpr uint32_t kTickMergeMax = 1u << 20;
}

bool CMonitorMsgQueue::Post(MONITOR_MSG msg) {
  std::lock_guard<std::mutex> guard(m_cs);
  if (m_stopped) return false;
  m_pending.push_back(std::move(msg));
  // Take and WaitIdle sleep on the same condition, so waking a single thread could pick the wrong
  // one.
  m_cv.notify_all();
  return true;
}

bool CMonitorMsgQueue::Take(MONITOR_MSG* out) {
  std::unique_lock<std::mutex> lock(m_cs);
  m_cv.wait(lock, [&] { return m_stopped || !m_pending.empty(); });
  if (m_stopped) return false;
  *out = std::move(m_pending.front());
  m_pending.pop_front();
  // Set under the same lock as the removal, so WaitIdle cannot see an empty queue while the
  // message is still being handled.
  m_busy = true;
  return true;
}

void CMonitorMsgQueue::Done() {
  std::lock_guard<std::mutex> guard(m_cs);
  m_busy = false;
  m_cv.notify_all();
}

void CMonitorMsgQueue::Clear() {
  std::lock_guard<std::mutex> guard(m_cs);
  m_pending.clear();
  m_cv.notify_all();
}

void CMonitorMsgQueue::Stop() {
  std::lock_guard<std::mutex> guard(m_cs);
  m_stopped = true;
  m_pending.clear();
  m_busy = false;
  m_cv.notify_all();
}

bool CMonitorMsgQueue::WaitIdle(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_cs);
  return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return m_stopped || (m_pending.empty() && !m_busy); });
}

bool CMonitorEventQueue::Post(const MONITOR_EVENT& ev) {
  std::lock_guard<std::mutex> guard(m_cs);
  if (m_stopped) return false;
  const bool wake = m_pending.empty();
  if (ev.kind == MONITOR_EVENT_TICK && !m_pending.empty() && m_pending.back().kind == MONITOR_EVENT_TICK) {
    // At 1048576 merged ticks the count stays put and further ticks are dropped.
    if (m_pending.back().ticks < kTickMergeMax) ++m_pending.back().ticks;
  } else {
    m_pending.push_back(ev);
    if (ev.kind == MONITOR_EVENT_TICK) m_pending.back().ticks = 1;
  }
  // Waiters sleep just while the queue is empty, so a record added behind others needs no wake-up.
  if (wake) m_cv.notify_all();
  return true;
}

CMonitorEventQueue::Take CMonitorEventQueue::Pop(MONITOR_EVENT* out) {
  std::lock_guard<std::mutex> guard(m_cs);
  if (m_stopped) return Take::kStopped;
  if (m_pending.empty()) return Take::kEmpty;
  *out = m_pending.front();
  m_pending.pop_front();
  return Take::kRecord;
}

void CMonitorEventQueue::Wait() {
  std::unique_lock<std::mutex> lock(m_cs);
  if (!m_stopped && m_pending.empty()) ++m_waits;
  m_cv.wait(lock, [&] { return m_stopped || !m_pending.empty(); });
}

void CMonitorEventQueue::Clear() {
  std::lock_guard<std::mutex> guard(m_cs);
  std::deque<MONITOR_EVENT> kept;
  for (const MONITOR_EVENT& e : m_pending) {
    if (e.kind == MONITOR_EVENT_INSTANCE) kept.push_back(e);
  }
  m_pending.swap(kept);
}

void CMonitorEventQueue::Stop() {
  std::lock_guard<std::mutex> guard(m_cs);
  m_stopped = true;
  m_cv.notify_all();
}

size_t CMonitorEventQueue::Size() {
  std::lock_guard<std::mutex> guard(m_cs);
  return m_pending.size();
}

uint64_t CMonitorEventQueue::Waits() {
  std::lock_guard<std::mutex> guard(m_cs);
  return m_waits;
}
