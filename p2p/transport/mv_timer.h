// The process-wide timer service: one thread that, on every 10 ms tick of the
// multimedia timer, walks the slot table and calls each client whose period
// has passed. Ticks that arrive while the walk is busy merge into one.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "p2p/transport/mv_thread.h"
#include "platform/event.h"
#include "platform/mmtimer.h"

// A timer client. The result is ignored.
class IMVTimerProc {
 public:
  virtual uint32_t TimerProc(uint32_t timerId, uint32_t param) = 0;

 protected:
  ~IMVTimerProc() = default;
};

struct MVTimerTiming {
  uint32_t tickMs = 10;     // multimedia timer period; what each wake adds to elapsed
  uint32_t minSlots = 256;  // smallest table Init makes
};

class CMVTimerImp final : public CMVThread {
 public:
  CMVTimerImp();
  ~CMVTimerImp() override;

  // Makes the table of max(n, minSlots) slots and starts the thread and the
  // multimedia timer. 1 on success; on a running service 1 and nothing changes.
  uint32_t Init(uint32_t n);
  // Timer id (index << 16 | check word); 0 when no slot is free or no client.
  uint32_t Add(uint32_t periodMs, IMVTimerProc* client, uint32_t param);
  // Frees the slot of a valid id. When its client is being called on the timer
  // thread, waits for that call to end (unless called from the timer thread),
  // so no call reaches the client once this returns.
  void Delete(uint32_t timerId);
  // Stops the thread and the multimedia timer and frees the table. Must not be
  // called from a client.
  void Cleanup();

  uint32_t SlotCount();
  bool Running() const { return m_running.load(); }

  // Ticks come from source (owned by the caller) from the next Init on; null
  // restores the multimedia timer.
  void UseTickSource(brisca::TickSource* source);
  // Walks completed since the object was built, and a bounded wait for a count.
  uint64_t Walks();
  bool WaitWalks(uint64_t count, uint32_t timeoutMs);

  MVTimerTiming timing;

 protected:
  void Run() override;

 private:
  struct Slot {
    uint16_t used;
    uint16_t check;
    IMVTimerProc* client;
    uint32_t param;
    uint32_t period;
    uint32_t elapsed;
    uint32_t last;
  };

  void Walk();
  void StopRunning();

  std::mutex m_csLife;  // serialises Init and Cleanup
  std::vector<Slot> m_slots;
  std::mutex m_csTable;
  std::condition_variable m_cvTable;  // a call ended, or a walk ended
  std::atomic<bool> m_running{false};
  std::unique_ptr<brisca::Event> m_tickEvent;
  std::unique_ptr<brisca::TickSource> m_ownTimer;
  brisca::TickSource* m_tickSource = nullptr;  // the one in use while running
  brisca::TickSource* m_testSource = nullptr;
  uint32_t m_calling = UINT32_MAX;  // slot whose client is being called
  uint64_t m_callSeq = 0;
  uint64_t m_walks = 0;
};

// The process-wide service. Built on first use; mvTimerDestroy ends it (the
// service must be stopped by then).
CMVTimerImp* mvTimerImp();
void mvTimerDestroy();

uint32_t mvTimerInit(uint32_t slots);
uint32_t mvTimerAdd(uint32_t periodMs, IMVTimerProc* client, uint32_t param);
void mvTimerDelete(uint32_t timerId);
void mvTimerCleanup();
