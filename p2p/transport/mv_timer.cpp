/*
 * Calls clients periodically from one thread. The tick source sets m_tickEvent, Run wakes on it,
 * and Walk advances the used slots and calls the clients that are due with m_csTable released.
 * Where both locks are needed, m_csLife is taken before m_csTable. m_calling and m_callSeq let
 * Delete wait for a call in progress.
 */
#include "p2p/transport/mv_timer.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "p2p/transport/mv_handle.h"
#include "p2p/transport/mv_process_object.h"

CMVTimerImp::CMVTimerImp() = default;

CMVTimerImp::~CMVTimerImp() { Cleanup(); }

uint32_t CMVTimerImp::Init(uint32_t n) {
  // Tested before m_csLife is taken: Cleanup holds that lock while joining this thread, so a
  // client blocking on it would deadlock.
  if (IsCurrent()) return 1;  // a client: the service runs
  std::lock_guard<std::mutex> life(m_csLife);
  if (m_tickEvent) return 1;  // running: the table stays as it is
  {
    std::lock_guard<std::mutex> guard(m_csTable);
    const uint32_t count = std::max(n, timing.minSlots);
    try {
      m_slots.assign(count, Slot{});
    } catch (const std::bad_alloc&) {
      m_slots.clear();
      m_slots.shrink_to_fit();
      return 0;
    }
    for (Slot& s : m_slots) s.check = mvRandCookie(0);
    m_calling = UINT32_MAX;
  }
  // The event and m_running must be set before Start, because Run fetches the event at once and
  // returns on a wake that finds m_running false.
  m_tickEvent = std::make_unique<brisca::Event>();
  m_running = true;
  if (!Start(1)) {
    m_running = false;
    m_tickEvent.reset();
    return 0;
  }
  brisca::TickSource* source = m_testSource;
  if (source == nullptr) {
    m_ownTimer = std::make_unique<brisca::MmTimer>();
    source = m_ownTimer.get();
  }
  brisca::Event* tick = m_tickEvent.get();
  if (!source->Start(timing.tickMs, [tick] { tick->Set(); })) {
    m_ownTimer.reset();
    StopRunning();
    return 0;
  }
  m_tickSource = source;
  return 1;
}

// Needs m_csLife held and m_tickEvent set. The flag falls before the event is set, so the woken
// thread leaves instead of waiting again. The event is freed only after the join, since Run keeps
// a raw pointer to it.
void CMVTimerImp::StopRunning() {
  m_running = false;
  m_tickEvent->Set();
  Wait();
  m_tickEvent.reset();
}

void CMVTimerImp::Cleanup() {
  if (IsCurrent()) return;  // a client cannot stop the thread it runs on
  std::lock_guard<std::mutex> life(m_csLife);
  if (m_tickEvent) {
    // The source stops first because its callback also holds the raw event pointer.
    if (m_tickSource != nullptr) m_tickSource->Stop();
    m_tickSource = nullptr;
    m_ownTimer.reset();
    StopRunning();
  }
  // Taken only after the join; Walk needs this lock to finish.
  std::lock_guard<std::mutex> guard(m_csTable);
  m_slots.clear();
  m_slots.shrink_to_fit();
}

uint32_t CMVTimerImp::Add(uint32_t periodMs, IMVTimerProc* client, uint32_t param) {
  if (client == nullptr) return 0;
  std::lock_guard<std::mutex> guard(m_csTable);
  // The id has 16 bits for the index, so slots past 65535 are not handed out.
  for (uint32_t i = 0; i < m_slots.size() && i <= 0xFFFFu; ++i) {
    Slot& s = m_slots[i];
    if (s.used) continue;
    s.check = mvRandCookie(s.check);
    s.client = client;
    s.param = param;
    s.period = periodMs;
    s.elapsed = 0;
    s.last = 0;
    s.used = 1;
    return mvHandleMake(i, s.check);
  }
  return 0;
}

void CMVTimerImp::Delete(uint32_t timerId) {
  std::unique_lock<std::mutex> guard(m_csTable);
  const uint32_t index = mvHandleIndex(timerId);
  if (index >= m_slots.size()) return;
  Slot& s = m_slots[index];
  if (!s.used || s.check != mvHandleCheck(timerId)) return;
  // Clearing the slot under the lock keeps Walk from starting another call for this timer; a call
  // already begun is waited for below. The caller must not hold a lock that the client's TimerProc
  // takes, or both would block.
  s = Slot{0, mvRandCookie(s.check), nullptr, 0, 0, 0, 0};
  if (m_calling == index && !IsCurrent()) {
    const uint64_t seq = m_callSeq;
    // The sequence number covers a slot that is reused before this thread wakes. If call 7 was
    // awaited and call 8 already runs on the same index, m_callSeq differs and the wait ends.
    m_cvTable.wait(guard, [&] { return m_calling != index || m_callSeq != seq; });
  }
}

uint32_t CMVTimerImp::SlotCount() {
  std::lock_guard<std::mutex> guard(m_csTable);
  return static_cast<uint32_t>(m_slots.size());
}

void CMVTimerImp::UseTickSource(brisca::TickSource* source) {
  std::lock_guard<std::mutex> life(m_csLife);
  m_testSource = source;
}

uint64_t CMVTimerImp::Walks() {
  std::lock_guard<std::mutex> guard(m_csTable);
  return m_walks;
}

bool CMVTimerImp::WaitWalks(uint64_t count, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(m_csTable);
  return m_cvTable.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_walks >= count; });
}

void CMVTimerImp::Run() {
  brisca::Event* tick = m_tickEvent.get();
  for (;;) {
    tick->Wait();
    if (!m_running) return;
    Walk();
  }
}

void CMVTimerImp::Walk() {
  std::unique_lock<std::mutex> guard(m_csTable);
  // The table keeps its size while the thread runs (Init changes nothing then,
  // Cleanup stops the thread first).
  const uint32_t count = static_cast<uint32_t>(m_slots.size());
  for (uint32_t i = 0; i < count; ++i) {
    Slot& s = m_slots[i];
    if (!s.used) continue;
    // Time is counted in walks, so periods round up to whole ticks: with 10 ms ticks a period of
    // 25 is due at 30, then at 60. Merged ticks add only one tickMs.
    s.elapsed += timing.tickMs;
    uint32_t d = s.elapsed - s.last;
    if (s.elapsed < s.last) d -= 1;
    if (d < s.period) continue;
    s.last = s.elapsed;
    // Copied while locked, as Delete and Add may rewrite the slot during the call. The lock is
    // dropped so that the client can itself call Add or Delete.
    IMVTimerProc* client = s.client;
    const uint32_t id = mvHandleMake(i, s.check);
    const uint32_t param = s.param;
    m_calling = i;
    ++m_callSeq;
    guard.unlock();
    client->TimerProc(id, param);
    guard.lock();
    m_calling = UINT32_MAX;
    m_cvTable.notify_all();
  }
  ++m_walks;
  m_cvTable.notify_all();
}

namespace {
MVProcessObject<CMVTimerImp> g_timer;
}  // namespace

CMVTimerImp* mvTimerImp() { return g_timer.Get(); }
void mvTimerDestroy() { g_timer.Destroy(); }

uint32_t mvTimerInit(uint32_t slots) { return mvTimerImp()->Init(slots); }
uint32_t mvTimerAdd(uint32_t periodMs, IMVTimerProc* client, uint32_t param) {
  return mvTimerImp()->Add(periodMs, client, param);
}
void mvTimerDelete(uint32_t timerId) { mvTimerImp()->Delete(timerId); }
void mvTimerCleanup() { mvTimerImp()->Cleanup(); }
