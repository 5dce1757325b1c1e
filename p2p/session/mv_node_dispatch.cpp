// The dispatch thread, its work flags and the queues toward the classes and
// the owner.
#include <chrono>
#include <cstring>
#include <new>

#include "p2p/session/mv_node.h"
#include "p2p/transport/mv_handle.h"
#include "p2p/transport/mv_log.h"
#include "platform/msvc_rand.h"

using Guard = std::lock_guard<std::recursive_mutex>;

namespace {
// Turns a list node back into its record by subtracting the offset of link. It fits only records
// whose list member has that name; lists threaded through timerLink or dispLink pass their own
// offset.
template <class T>
T* Rec(MV_LIST_NODE* n) {
  return mvNodeRecordOf<T>(n, offsetof(T, link));
}
// Moves every node of from to the tail of to.
void Splice(MV_LIST* from, MV_LIST* to) {
  while (MV_LIST_NODE* n = mvListPopHead(from)) mvListAppend(to, n);
}
// Converts seconds to timer steps at ten per second, so 3 becomes 30. Values from 429496729 up
// saturate to 0xFFFFFFFF instead of wrapping to a short timeout.
uint32_t Steps(uint32_t seconds) { return seconds < 429496729u ? seconds * 10 : 0xFFFFFFFFu; }
}  // namespace

// The flag changes under m_idleLock so that WaitIdle cannot miss it between its test and its wait.
void CMVNode::SetIdle(bool idle) {
  {
    std::lock_guard<std::mutex> guard(m_idleLock);
    m_dispBusy = !idle;
  }
  m_idleCv.notify_all();
}

bool CMVNode::WaitIdle(uint32_t timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(m_idleLock);
  for (;;) {
    // Both tests are needed: a raised flag is visible in m_work before the thread wakes, and
    // m_dispBusy covers the time after a flag was taken while its handler runs. A stopped node
    // counts as idle.
    if (!Running() || (m_work.load() == 0 && !m_dispBusy)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    // Waits in slices of 2 ms, because m_work and the running state can change without a notify on
    // this condition variable.
    m_idleCv.wait_for(lock, std::chrono::milliseconds(2));
  }
}

// Body of the dispatch thread: sleep on the event, then serve each raised work flag once per pass.
// It ends when the node stops running or the wait fails.
void CMVNode::DispProc() {
  if (!Running()) return;
  for (;;) {
    SetIdle(true);
    if (!m_evDisp.Wait()) {
      mvLogOut(0, "DispProc: m_EventDisp.Wait fail");
      return;
    }
    // Busy is set before any flag is taken, which leaves no gap in which WaitIdle could see
    // neither work nor a busy thread.
    SetIdle(false);
    if (!Running()) {
      mvLogOut(0, "DispProc: Disable, exist");
      SetIdle(true);
      return;
    }
    {
      // These stages call into class modules and change node lists, so they share one hold of the
      // node lock.
      Guard guard(m_cs);
      if (TakeFlag(MV_NODE_WORK_RESULT)) DispResult();
      if (TakeFlag(MV_NODE_WORK_EXTDISP)) DispExtEvent();
      // A nonzero result means that some object kept unfinished flags, so the work bit is put back
      // and the next pass tries again.
      if (TakeFlag(MV_NODE_WORK_DISP) && DispObject() != 0) m_work.fetch_or(MV_NODE_WORK_DISP);
      if (TakeFlag(MV_NODE_WORK_TIMER)) {
        DispTimer();
        MCastTimeout();
        WaiterTimeout();
      }
      // Runs after the timer stage so that events queued by WaiterTimeout can go out in the same
      // pass.
      if (TakeFlag(MV_NODE_WORK_NOTIFY)) DispNotify();
    }
    // The last two stages run without the node lock. DispExtPost takes the extension lock, and
    // DispHandle calls the owner, which must not be entered with the node locked.
    if (TakeFlag(MV_NODE_WORK_EXTPOST)) DispExtPost();
    if (TakeFlag(MV_NODE_WORK_HANDLE)) DispHandle();
    // Flags can remain after a pass, for example when DispExtPost raises MV_NODE_WORK_EXTDISP
    // after that stage has already gone by. Setting the event makes the next Wait return at once.
    if (m_work.load() != 0) m_evDisp.Set();
    if (!Running()) {
      SetIdle(true);
      return;
    }
  }
}

void CMVNode::TimerTick(uint32_t tick) {
  if (!Running()) return;
  // Two ticks make a step and ten steps make a second, so m_seconds matches real time only with a
  // tick every 50 ms. At tick 40 the step count is 20 and m_seconds becomes 2. Steps arriving
  // while the timer flag is still set merge into one pass.
  const uint32_t ticks = m_ticks.fetch_add(1) + 1;
  m_lastTick.store(tick);
  if (ticks % 2 != 0) return;
  const uint32_t steps = m_steps.fetch_add(1) + 1;
  if (steps % 10 == 0) m_seconds.fetch_add(1);
  Raise(MV_NODE_WORK_TIMER);
}

uint32_t CMVNode::SetClassTimer(uint32_t cls, uint32_t seconds) {
  if (cls >= MV_NODE_MODULES || m_classes[cls].module == nullptr) return 0;
  ClassEntry& e = m_classes[cls];
  e.period = Steps(seconds);
  // A random start from 0 to 9 spreads classes with equal periods over different steps. With 1
  // second the period is 10, and a start of 7 makes the first OnTimer come on the third step.
  e.counter = static_cast<uint32_t>(brisca::MsvcRand()) % 10;
  if (seconds == 0) {
    mvListRemove(&m_classTimers, &e.timerLink);
  } else {
    mvListAppend(&m_classTimers, &e.timerLink);
  }
  return 1;
}

void CMVNode::DispTimer() {
  // A class may change the timer list from OnTimer: walk a copy.
  ClassEntry* due[MV_NODE_MODULES];
  uint32_t n = 0;
  for (MV_LIST_NODE* l = m_classTimers.head; l != nullptr && n < MV_NODE_MODULES; l = l->next) {
    due[n++] = mvNodeRecordOf<ClassEntry>(l, offsetof(ClassEntry, timerLink));
  }
  for (uint32_t i = 0; i < n; ++i) {
    ClassEntry* e = due[i];
    // An earlier OnTimer in this pass may have stopped this class, which the owner and period
    // tests catch. The counter advances only when both pass.
    if (e->timerLink.owner != &m_classTimers || e->period == 0 || ++e->counter < e->period) continue;
    e->counter = 0;
    if (e->module != nullptr) e->module->OnTimer(m_seconds.load());
  }
}

uint32_t CMVNode::SetDispFlags(uint32_t handle, uint32_t flags) {
  MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr) return 0;
  rec->dispFlags |= flags;
  // Linking only when the object is on no list keeps it queued once. If it still waits in the list
  // DispObject is working through, the new bits are served in that same pass.
  if (rec->dispLink.owner == nullptr) mvListAppend(&m_objDisp, &rec->dispLink);
  Raise(MV_NODE_WORK_DISP);
  return 1;
}

uint32_t CMVNode::DispObject() {
  MV_LIST work{}, kept{};
  // Moving the queue to a local list bounds the pass: an object flagged again from its own OnDisp
  // goes to m_objDisp and waits for the next one.
  Splice(&m_objDisp, &work);
  while (MV_LIST_NODE* n = mvListPopHead(&work)) {
    MV_NODE_OBJECT* rec = ObjAt(n, offsetof(MV_NODE_OBJECT, dispLink));
    IMVClass* module = ClassOf(rec);
    const uint32_t flags = rec->dispFlags;
    // Cleared before the callback so that bits set during OnDisp are not lost.
    rec->dispFlags = 0;
    if (module == nullptr || flags == 0) continue;
    // A class may delete the object or others here; their links leave
    // whichever list holds them.
    const uint32_t left = module->OnDisp(rec->priv, flags);
    // Bits returned by OnDisp stay pending, unless the callback deleted the object. If it already
    // queued itself again through SetDispFlags, the bits merge and no second link is made.
    if (left != 0 && rec->cls != MV_CLASS_FREE) {
      rec->dispFlags |= left;
      if (rec->dispLink.owner == nullptr) mvListAppend(&kept, &rec->dispLink);
    }
  }
  const bool again = kept.head != nullptr;
  Splice(&kept, &m_objDisp);
  return again ? 1 : 0;
}

// Waiters.

uint32_t CMVNode::WaiterAlloc(uint32_t handle, uint32_t timeoutSec, uint32_t a, uint32_t b) {
  if (handle == 0 || m_waiters == nullptr) return 0;
  MV_LIST_NODE* n = mvListPopHead(&m_waiterFree);
  if (n == nullptr) return 0;
  MV_WAITER* w = Rec<MV_WAITER>(n);
  // A fresh check word for each use makes handles from the slot's earlier use fail the comparison
  // in WaiterTake and WaiterPeek.
  mvCheckWordRenew(&w->check);
  w->object = handle;
  // A timeout of 0 seconds gives 0 steps, so the waiter expires on the next WaiterTimeout.
  w->timeout = Steps(timeoutSec);
  w->counter = 0;
  w->a = a;
  w->b = b;
  mvListAppend(&m_waiterUsed, &w->link);
  return mvHandleMake(static_cast<uint32_t>(w - m_waiters), w->check);
}

uint32_t CMVNode::WaiterTake(uint32_t waiter, uint32_t* a, uint32_t* b) {
  const uint32_t i = mvHandleIndex(waiter);
  if (m_waiters == nullptr || i >= m_waiterMax) return 0;
  MV_WAITER* w = &m_waiters[i];
  // The check word rejects stale handles and the list test rejects slots that are free.
  if (w->check != mvHandleCheck(waiter) || w->link.owner != &m_waiterUsed) return 0;
  if (a != nullptr) *a = w->a;
  if (b != nullptr) *b = w->b;
  const uint32_t object = w->object;
  w->object = w->timeout = w->counter = 0;
  mvCheckWordRenew(&w->check);
  mvListRemove(&m_waiterUsed, &w->link);
  mvListAppend(&m_waiterFree, &w->link);
  return object;
}

// Same lookup as WaiterTake, but the waiter stays in use and its timeout keeps running.
uint32_t CMVNode::WaiterPeek(uint32_t waiter, uint32_t* a, uint32_t* b) {
  const uint32_t i = mvHandleIndex(waiter);
  if (m_waiters == nullptr || i >= m_waiterMax) return 0;
  const MV_WAITER* w = &m_waiters[i];
  if (w->check != mvHandleCheck(waiter) || w->link.owner != &m_waiterUsed) return 0;
  if (a != nullptr) *a = w->a;
  if (b != nullptr) *b = w->b;
  return w->object;
}

void CMVNode::WaiterTimeout() {
  for (MV_LIST_NODE* n = m_waiterUsed.head; n != nullptr;) {
    // Saved first, because an expired waiter moves to the free list and its next pointer then
    // leads there.
    MV_LIST_NODE* next = n->next;
    MV_WAITER* w = Rec<MV_WAITER>(n);
    if (++w->counter >= w->timeout) {
      // This only queues an event, so no class code runs during the walk. The slot is released
      // even if the object no longer exists.
      ObjNotify(w->object, MV_NOTIFY_WAITER, w->a, w->b);
      w->object = w->timeout = w->counter = 0;
      mvCheckWordRenew(&w->check);
      mvListRemove(&m_waiterUsed, &w->link);
      mvListAppend(&m_waiterFree, &w->link);
    }
    n = next;
  }
}

// Notify events.

uint32_t CMVNode::ObjNotify(uint32_t handle, uint32_t code, uint32_t p1, uint32_t p2) {
  if (ObjOf(handle) == nullptr) return 0;
  MV_NOTIFY_EVENT* ev = nullptr;
  if (MV_LIST_NODE* n = mvListPopHead(&m_notifyFree)) {
    ev = Rec<MV_NOTIFY_EVENT>(n);
  } else {
    ev = new (std::nothrow) MV_NOTIFY_EVENT();
    if (ev == nullptr) {
      mvLogOut(0, "Node: Object notify: New notify event failed!");
      return 0;
    }
    // Counts events that exist, whether pooled or pending; DispNotify uses it to shrink the pool.
    ++m_notifyCount;
  }
  ev->object = handle;
  ev->code = code;
  ev->p1 = p1;
  ev->p2 = p2;
  mvListAppend(&m_notifyPending, &ev->link);
  Raise(MV_NODE_WORK_NOTIFY);
  return 1;
}

void CMVNode::DispNotify() {
  MV_LIST work{};
  Splice(&m_notifyPending, &work);
  while (MV_LIST_NODE* n = mvListPopHead(&work)) {
    MV_NOTIFY_EVENT* ev = Rec<MV_NOTIFY_EVENT>(n);
    // Looked up again because the object may have been deleted since the event was queued.
    if (MV_NODE_OBJECT* rec = ObjOf(ev->object)) {
      if (rec->cls >= MV_NODE_MODULES) {
        mvLogOut(3, "CMVNode::DispNotify: uClass=%u, uObject=0x%x, uParam0=0x%x", rec->cls, ev->object, ev->p1);
      } else if (IMVClass* module = ClassOf(rec)) {
        module->OnNotify(rec->priv, ev->code, ev->p1, ev->p2);
      }
    }
    // Events beyond the limit are freed after use. With a limit of 64 and 66 allocated, the first
    // two are deleted and later ones return to the pool.
    if (m_notifyCount > m_notifyMax) {
      delete ev;
      --m_notifyCount;
    } else {
      mvListAppend(&m_notifyFree, &ev->link);
    }
  }
}

// Requests and replies toward the owner.

MV_HANDLE_UNIT* CMVNode::HandleUnitAlloc() {
  // A pooled unit keeps its old buffer and field values, so HandleUnitQueue must overwrite each
  // field. The separate lock lets DispHandle work without the node lock.
  std::lock_guard<std::mutex> guard(m_handleCs);
  if (MV_LIST_NODE* n = mvListPopHead(&m_handleFree)) return Rec<MV_HANDLE_UNIT>(n);
  auto* unit = new (std::nothrow) MV_HANDLE_UNIT();
  if (unit != nullptr) ++m_handleCount;
  return unit;
}

void CMVNode::HandleUnitFree(MV_HANDLE_UNIT* unit) {
  // A unit may have carried a login request or a password.
  if (unit->data != nullptr) explicit_bzero(unit->data, unit->capacity);
  std::lock_guard<std::mutex> guard(m_handleCs);
  if (m_handleCount <= m_handleMax) {
    if (unit->capacity > MV_HANDLE_UNIT_STEP) {
      delete[] unit->data;
      unit->data = nullptr;
      unit->capacity = 0;
    }
    mvListAppend(&m_handleFree, &unit->link);
    return;
  }
  delete[] unit->data;
  delete unit;
  --m_handleCount;
}

// 1 queued, 0 no buffer, -1 no unit.
int32_t CMVNode::HandleUnitQueue(uint32_t kind, uint32_t handle, uint32_t word, const void* data, uint32_t size,
                                 uint32_t reply, uint32_t param, uint32_t textMode) {
  MV_HANDLE_UNIT* unit = HandleUnitAlloc();
  if (unit == nullptr) return -1;
  // A text given without its length is copied up to its terminator.
  const uint32_t copy = textMode != 0 && size == 0 && data != nullptr
                            ? static_cast<uint32_t>(std::strlen(static_cast<const char*>(data)))
                            : size;
  // One extra byte holds the terminator, and 64-bit arithmetic keeps a size of 0xFFFFFFFF from
  // wrapping to 0.
  const uint64_t need = uint64_t{copy} + 1;
  if (unit->capacity < need) {
    // Rounds up to whole steps: if the step were 1024, a need of 1025 would give 2048.
    const uint64_t cap = (need + MV_HANDLE_UNIT_STEP - 1) / MV_HANDLE_UNIT_STEP * MV_HANDLE_UNIT_STEP;
    auto* buf = cap <= 0xFFFFFFFFu ? new (std::nothrow) uint8_t[cap] : nullptr;
    if (buf == nullptr) {
      HandleUnitFree(unit);
      return 0;
    }
    delete[] unit->data;
    unit->data = buf;
    unit->capacity = static_cast<uint32_t>(cap);
  }
  if (copy != 0) std::memcpy(unit->data, data, copy);
  unit->data[copy] = 0;
  unit->kind = kind;
  unit->object = handle;
  unit->methodOrError = word;
  unit->reply = reply;
  unit->param = param;
  // Text is announced with size 0, which tells the receiver to read up to the terminator written
  // above.
  unit->size = textMode != 0 ? 0 : size;
  {
    std::lock_guard<std::mutex> guard(m_handleCs);
    mvListAppend(&m_handlePending, &unit->link);
  }
  Raise(MV_NODE_WORK_HANDLE);
  return 1;
}

void CMVNode::HandleResultQueue(uint32_t object, uint32_t result, uint32_t reply) {
  MV_HANDLE_RESULT* r = nullptr;
  // The result lists have no lock of their own, so the caller must hold the node lock, as
  // DispHandle does around its call.
  if (MV_LIST_NODE* n = mvListPopHead(&m_resultFree)) {
    r = Rec<MV_HANDLE_RESULT>(n);
  } else {
    r = new (std::nothrow) MV_HANDLE_RESULT();
    if (r == nullptr) return;
  }
  r->object = object;
  r->result = result;
  r->reply = reply;
  mvListAppend(&m_resultPending, &r->link);
  Raise(MV_NODE_WORK_RESULT);
}

uint32_t CMVNode::ObjExtRequest(uint32_t handle, uint32_t method, const void* data, uint32_t size, uint32_t reply,
                                uint32_t param, uint32_t textMode) {
  if (data == nullptr && size != 0) return 0;
  MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr) return 0;
  if (rec->handler != nullptr) {
    const int32_t r = rec->handler->OnExtRequest(handle, method, data, textMode != 0 ? 0 : size, reply, param);
    // A negative value means that no result is ready yet, 0 is success and a positive value is an
    // error. An error of 5 is both queued for OnExtReply and reported to the caller as 0.
    if (r >= 0) HandleResultQueue(handle, static_cast<uint32_t>(r), reply);
    return r <= 0 ? 1 : 0;
  }
  const int32_t queued = HandleUnitQueue(0, handle, method, data, size, reply, param, textMode);
  if (queued < 0) mvLogOut(0, "Node::ObjExtRequest: No free handle unit!");
  return queued > 0 ? 1 : 0;
}

uint32_t CMVNode::ObjReply(uint32_t handle, uint32_t error, const void* data, uint32_t size, uint32_t reply,
                           uint32_t textMode) {
  if (data == nullptr && size != 0) return 0;
  MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr) return 0;
  if (rec->handler != nullptr) {
    return static_cast<uint32_t>(rec->handler->OnReply(handle, error, data, textMode != 0 ? 0 : size, reply));
  }
  const int32_t queued = HandleUnitQueue(1, handle, error, data, size, reply, 0, textMode);
  if (queued < 0) mvLogOut(0, "Node: Object reply: No free handle unit!");
  return queued > 0 ? 1 : 0;
}

void CMVNode::DispHandle() {
  // Checked before each unit, so a stop leaves the remaining units in the pending list.
  while (Running()) {
    MV_HANDLE_UNIT* unit = nullptr;
    {
      std::lock_guard<std::mutex> guard(m_handleCs);
      if (MV_LIST_NODE* n = mvListPopHead(&m_handlePending)) unit = Rec<MV_HANDLE_UNIT>(n);
    }
    if (unit == nullptr) break;
    if (m_owner != nullptr) {
      if (unit->kind == 1) {
        m_owner->OnReply(unit->object, unit->methodOrError, unit->data, unit->size, unit->reply);
      } else {
        const int32_t r = m_owner->OnExtRequest(unit->object, unit->methodOrError, unit->data, unit->size,
                                                unit->reply, unit->param);
        if (r >= 0 && unit->reply != 0) {
          // Taken only now, since the owner's callback ran without the node lock and the result
          // list needs it.
          Guard guard(m_cs);
          HandleResultQueue(unit->object, static_cast<uint32_t>(r), unit->reply);
        }
        if (r > 0) mvLogOut(0, "Node::DispHandle, Call OnExtRequest failed, iErr=%d", r);
      }
    }
    // The buffer goes back to the pool here, so the owner must copy any data it wants to keep
    // after its callback.
    HandleUnitFree(unit);
  }
}

void CMVNode::DispResult() {
  MV_LIST work{};
  // Results queued while these callbacks run go to m_resultPending and wait for a later pass.
  Splice(&m_resultPending, &work);
  while (MV_LIST_NODE* n = mvListPopHead(&work)) {
    MV_HANDLE_RESULT* r = Rec<MV_HANDLE_RESULT>(n);
    MV_NODE_OBJECT* rec = ObjOf(r->object);
    if (IMVClass* module = ClassOf(rec)) module->OnExtReply(rec->priv, r->result, nullptr, 0, r->reply);
    mvListAppend(&m_resultFree, &r->link);
  }
}
