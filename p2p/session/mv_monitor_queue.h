// The two queues of a monitor instance: messages for its message thread, and
// the records that mvEvent takes. Both wake every waiter once stopped.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

struct MONITOR_MSG {
  uint32_t kind = 0;
  uint32_t p1 = 0, p2 = 0, p3 = 0;
  std::string t1;
};

// Message kinds.
enum : uint32_t {
  MONITOR_MSG_TICK = 0,
  MONITOR_MSG_RESTART = 1,
  MONITOR_MSG_LOGIN_REPLY = 2,
  MONITOR_MSG_CALL_REPLY = 3,
  MONITOR_MSG_SERVER_NOTIFY = 4,
  MONITOR_MSG_PEER_NOTIFY = 5,
  MONITOR_MSG_PEER_SYNC = 6,
  MONITOR_MSG_PEER_REQUEST = 7,
  MONITOR_MSG_PEER_REPLY = 8,
  MONITOR_MSG_PEER_INFO = 9,
  MONITOR_MSG_DATA_SYNC = 10,
  MONITOR_MSG_DATA_EVENT = 11,
};

class CMonitorMsgQueue {
 public:
  // False once stopped.
  bool Post(MONITOR_MSG msg);
  // The oldest message; false once stopped (waits while empty).
  bool Take(MONITOR_MSG* out);
  // The thread finished the message Take gave.
  void Done();
  void Clear();
  void Stop();
  // Empty and no message in hand; false after timeoutMs.
  bool WaitIdle(uint32_t timeoutMs);

 private:
  std::mutex m_cs;
  std::condition_variable m_cv;
  std::deque<MONITOR_MSG> m_pending;
  bool m_busy = false;
  bool m_stopped = false;
};

// Record kinds.
enum : uint32_t {
  MONITOR_EVENT_TICK = 0,
  MONITOR_EVENT_SESSION = 1,
  MONITOR_EVENT_INSTANCE = 2,
};

struct MONITOR_EVENT {
  uint32_t kind = 0;
  uint32_t sess = 0;
  uint32_t event = 0;
  uint32_t prio = 0;
  uint32_t ticks = 0;  // tick records: how many ticks merged into this one
};

class CMonitorEventQueue {
 public:
  // A tick joins a tick record at the tail, so the queue stays bounded while
  // nobody takes records. False once stopped.
  bool Post(const MONITOR_EVENT& ev);
  enum class Take { kRecord, kEmpty, kStopped };
  Take Pop(MONITOR_EVENT* out);
  // Waits until a record is queued or the queue is stopped.
  void Wait();
  // Drops tick and session records; instance records (log-in and log-out) stay.
  void Clear();
  void Stop();
  size_t Size();
  // How many times Wait began to wait (tests).
  uint64_t Waits();

 private:
  std::mutex m_cs;
  std::condition_variable m_cv;
  std::deque<MONITOR_EVENT> m_pending;
  bool m_stopped = false;
  uint64_t m_waits = 0;
};
