/*
 * Hands out handles for monitor instances and takes them back. A handle joins a slot index with
 * the slot's check word; Initialize fills a slot and issues the handle, Acquire turns it into a
 * counted reference, and Cleanup retires it. The table lock guards the slots and the instance
 * count. The first instance starts the socket library and the timers, and the end of the last one
 * stops the timers.
 */
#include "p2p/session/mv_monitor_list.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <new>

#include "p2p/session/mv_monitor_log.h"
#include "p2p/transport/mv_handle.h"
#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_sock_lib.h"
#include "p2p/transport/mv_timer.h"
#include "platform/msvc_rand.h"
#include "platform/tick.h"

namespace {
// Two timers per instance (its own and its node's socket module), and a few more.
constexpr uint32_t kTimerSlots = 2 * MONITOR_INSTANCES + 8;
constexpr size_t kNameMax = 127;
}  // namespace

MonitorEnv& mvMonitorEnv() {
  static MonitorEnv env;
  return env;
}

CMVMonitorList& mvMonitorList() {
  static CMVMonitorList list;
  return list;
}

// A moved-from reference holds a null m_mon, so one Acquire leads to one Release.
MonitorRef::~MonitorRef() {
  if (m_mon != nullptr) m_list->Release(m_slot);
}

CMVMonitorList::CMVMonitorList() {
  for (Slot& s : m_slots) mvCheckWordRenew(&s.check);
}

CMVMonitorList::~CMVMonitorList() {
  for (uint32_t i = 0; i < MONITOR_INSTANCES; ++i) {
    if (m_slots[i].used) Cleanup(mvHandleMake(i, m_slots[i].check));
  }
}

uint32_t CMVMonitorList::PrivInitialize() {
  if (mvSockLibStart(nullptr) == 0) {
    mvLogOut(0, "MonitorList::PrivInitialize, Init socket lib failed");
    return 0;
  }
  if (mvTimerInit(kTimerSlots) == 0) {
    mvLogOut(0, "MonitorList::PrivInitialize, Init timer failed");
    mvTimerCleanup();
    return 0;
  }
  return 1;
}

uint32_t CMVMonitorList::Count() {
  std::lock_guard<std::mutex> guard(m_cs);
  return m_count;
}

// Writes *instId only on success. The table lock is held to the end, so two callers cannot pick
// the same slot, and Acquire cannot see an instance that is still starting.
int32_t CMVMonitorList::Initialize(uint32_t mode, const char* user, const char* pass, const char* svrAddr,
                                   const char* relayList, const MV_INIT_PARAM* param, uint32_t* instId) {
  const bool badText = user == nullptr || pass == nullptr || svrAddr == nullptr || relayList == nullptr;
  // An empty server address can never start a node; a camera name that does
  // not fit an object name would be cut into another device's name.
  if (mode > MV_MODE_CAMERA || badText || param == nullptr || instId == nullptr || *svrAddr == 0 ||
      (mode == MV_MODE_CAMERA && std::strlen(user) + 5 > kNameMax)) {
    MonitorLogOut(0, "CMVMonitor::Initialize, iErr=MV_ERROR_BADPARAM");
    return MV_ERROR_BADPARAM;
  }
  // Seeded once per calling thread: seeding again in the same second would
  // repeat the check words drawn before, and a stale handle would match again.
  thread_local bool seeded = false;
  if (!seeded) {
    brisca::MsvcSrand(static_cast<uint32_t>(std::time(nullptr)) ^ brisca::GetTickCount());
    seeded = true;
  }
  std::lock_guard<std::mutex> guard(m_cs);
  if (m_count == 0 && PrivInitialize() == 0) return MV_ERROR_SYSTEM;
  uint32_t index = MONITOR_INSTANCES;
  // The search starts after the last slot given out and wraps, so a slot just freed is not reused
  // at once: with m_freeHead 255 the order is 255, 0, 1.
  for (uint32_t i = 0; i < MONITOR_INSTANCES; ++i) {
    const uint32_t k = (m_freeHead + i) % MONITOR_INSTANCES;
    if (!m_slots[k].used) {
      index = k;
      break;
    }
  }
  // m_count rises only at the very end, so a count of 0 on a failure path means this call started
  // the timers and has to stop them.
  auto stopIfIdle = [&] {
    if (m_count == 0) mvTimerCleanup();
  };
  if (index == MONITOR_INSTANCES) {
    stopIfIdle();
    return MV_ERROR_NOINSTANCE;
  }
  Slot& slot = m_slots[index];
  auto* mon = new (std::nothrow) CMVMonitor(mvMonitorEnv());
  if (mon == nullptr) {
    stopIfIdle();
    return MV_ERROR_SYSTEM;
  }
  // The new word stays local until the instance has started. A draw equal to the slot's last
  // issued word is repeated, or the previous handle would be valid again.
  uint16_t check = mvRandCookie(slot.check);
  while (check == slot.issued) check = mvRandCookie(check);
  std::string objectId = user;
  if (mode == MV_MODE_CLIENT) {
    const uint32_t stamp = static_cast<uint32_t>(std::time(nullptr)) | (brisca::GetTickCount() << 16);
    char head[32];
    std::snprintf(head, sizeof head, "%X%X_", stamp, mvHandleMake(index, check));
    // The prefix keeps clients with the same user name apart. It stands in front so that the cut
    // to 122 characters takes the end of the user name instead.
    objectId = (head + objectId).substr(0, kNameMax - 5);
  }
  const int32_t r = mon->Initialize(mode, objectId.c_str(), pass, svrAddr, relayList, param);
  if (r != 0) {
    delete mon;
    stopIfIdle();
    return r;
  }
  slot.check = check;
  slot.issued = check;
  slot.used = true;
  slot.closing = false;
  slot.refs = 0;
  slot.mon = mon;
  m_freeHead = (index + 1) % MONITOR_INSTANCES;
  ++m_count;
  *instId = mvHandleMake(index, check);
  return 0;
}

// Once closing is set no new reference is given, so the count that Cleanup waits on can only fall.
MonitorRef CMVMonitorList::Acquire(uint32_t instId) {
  std::lock_guard<std::mutex> guard(m_cs);
  const uint32_t i = mvHandleIndex(instId);
  if (i >= MONITOR_INSTANCES) return {};
  Slot& s = m_slots[i];
  if (!s.used || s.closing || s.check != mvHandleCheck(instId)) return {};
  ++s.refs;
  return MonitorRef(this, i, s.mon);
}

void CMVMonitorList::Release(uint32_t slot) {
  std::lock_guard<std::mutex> guard(m_cs);
  if (--m_slots[slot].refs == 0) m_cvRefs.notify_all();
}

// A thread that holds a MonitorRef to this instance must not call this: the wait below would never
// end. A second call with the same handle returns at once, without waiting for the first.
void CMVMonitorList::Cleanup(uint32_t instId) {
  CMVMonitor* mon = nullptr;
  const uint32_t i = mvHandleIndex(instId);
  {
    std::lock_guard<std::mutex> guard(m_cs);
    if (i >= MONITOR_INSTANCES) return;
    Slot& s = m_slots[i];
    if (!s.used || s.closing || s.check != mvHandleCheck(instId)) return;
    s.closing = true;
    mon = s.mon;
  }
  // Outside the table lock: the instance's threads end and the calls that
  // still hold it return (a waiting mvEvent gives MV_ERROR_INIT).
  mon->Cleanup();
  {
    std::unique_lock<std::mutex> lock(m_cs);
    m_cvRefs.wait(lock, [&] { return m_slots[i].refs == 0; });
  }
  delete mon;
  std::lock_guard<std::mutex> guard(m_cs);
  Slot& s = m_slots[i];
  mvCheckWordRenew(&s.check);
  s.used = false;
  s.closing = false;
  s.mon = nullptr;
  if (--m_count == 0) mvTimerCleanup();
}
