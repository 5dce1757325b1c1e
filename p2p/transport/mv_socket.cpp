// The socket module: parameters, lifecycle, socket table, the node's
// operations, the dispatch thread, events and the 50 ms tick.
#include "p2p/transport/mv_socket.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "p2p/transport/mv_handle.h"
#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_socket_packets.h"
#include "p2p/transport/mv_socket_session.h"
#include "p2p/transport/mv_trace.h"
#include "platform/tick.h"

using Guard = std::lock_guard<CMVSockLock>;

namespace {
// Owner value of a slot that nobody claims. A close event whose index lies outside the table, such
// as MV_SOCK_ALL, carries it too.
constexpr uint32_t kNoOwner = 0xFFFFFFFFu;

template <class T>
T* OpenOf(MV_LIST_NODE* node) {
  // Steps back from the embedded node to its record by the offset of `link`, so it fits the free
  // and open lists but not m_dispQueue or m_timerList, whose nodes are dispLink and timerLink.
  return mvRecordOf<T>(node, offsetof(T, link));
}

// The object and method of a received block.
void HeadOf(const MV_SOCK_BLOCK* first, uint32_t* object, uint32_t* method) {
  // The header fields are big-endian and are read at the block's current offset. Either output may
  // be null.
  const uint8_t* head = first->buf.data + first->buf.offset;
  if (object != nullptr) *object = mvGetBE32(head + offsetof(MV_SOCK_PKT_DATA, object));
  if (method != nullptr) *method = mvGetBE16(head + offsetof(MV_SOCK_PKT_DATA, method));
}
}  // namespace

CMVSocket::CMVSocket(std::unique_ptr<IMVSessionProc> proc) : m_proc(std::move(proc)) {
  for (MV_LIST* list : {&m_eventFreeList, &m_events, &m_closeFreeList, &m_closes, &m_freeSocks, &m_openSocks,
                        &m_dispQueue, &m_timerList}) {
    mvListInit(list);
  }
}

CMVSocket::~CMVSocket() {
  if (Running() || m_disp) Clean();
}

void CMVSocket::SetParam(const MV_SOCK_PARAM* param) {
  if (param == nullptr) return;
  // Zero means "keep the current value" for the merged fields. The try limits, the server flag and
  // ulDrivParam are taken as they come, so a zero there does overwrite an earlier setting.
  auto merge = [](uint16_t* dst, uint16_t v) {
    if (v != 0) *dst = v;
  };
  merge(&m_sockCount, param->usSockCount);
  merge(&m_newCount, param->usNewCount);
  merge(&m_bufBudget, param->usBufBudget);
  for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) {
    merge(&m_sendRing[p], param->usSendRing[p]);
    merge(&m_recvRing[p], param->usRecvRing[p]);
  }
  std::memcpy(m_tryLimit, param->usTryLimit, sizeof(m_tryLimit));
  merge(&m_minSendWnd, param->usMinSendWnd);
  m_server = param->usServer != 0 ? 1 : 0;
  m_drivParam = param->ulDrivParam;
}

// Limit in ticks. The choice between the two was latched by Initialize, so a later SetParam does
// not switch a running module over.
uint32_t CMVSocket::GiveUp() const { return m_giveUpSel != 0 ? timing.giveUpServer : timing.giveUpClient; }

uint32_t CMVSocket::Initialize() {
  if (Running()) return 0;
  const char* failure = nullptr;
  {
    Guard guard(m_cs);
    m_giveUpSel = m_server != 0 ? 1 : 0;
    MV_SOCK_PROC_INIT init{};
    for (uint32_t i = 0; i < 6; ++i) init.uTryLimit[i] = m_tryLimit[i];
    init.uServer = m_server;
    init.uSockCount = m_sockCount;
    init.uDrivParam = m_drivParam;
    if (m_proc == nullptr || m_proc->Initialize(&init) == 0) {
      failure = "CMVSocket::Initialize, Init SocketProc failed";
    }
    if (failure == nullptr) {
      try {
        // Sized once and not resized while running: the records are linked into lists through
        // their own nodes and must not move.
        m_socks = std::vector<MV_SOCKET>(m_sockCount);
        for (uint32_t i = 0; i < m_sockCount; ++i) {
          MV_SOCKET& s = m_socks[i];
          s.usCheck = mvRandCookie(0);
          s.uOwner = kNoOwner;
          s.uOwnCookie = mvRandU32();
          s.uIndex = i;
          for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) s.send[p].ulLossBlock = MV_SOCK_NO_LOSS;
          mvListAppend(&m_freeSocks, &s.link);
        }
      } catch (const std::bad_alloc&) {
        failure = "CMVSocket::Initialize, Alloc socket list failed";
      }
    }
    if (failure == nullptr) {
      try {
        m_news = std::vector<MV_SOCK_NEW>(m_newCount);
        for (MV_SOCK_NEW& entry : m_news) entry.usCheck = mvRandCookie(0);
        // A fixed pool, whatever the table size: a post that finds it empty is
        // tried again on a later pass, after the node took the pass's events.
        m_eventStore = std::vector<MV_SOCK_EVENT>(kEventPool);
        for (MV_SOCK_EVENT& ev : m_eventStore) mvListAppend(&m_eventFreeList, &ev.link);
        m_eventsFree = kEventPool;
        // With the default 32 sockets this makes 66 records: two close reasons for each socket
        // index and for MV_SOCK_ALL. CloseNotice queues a pair of index and reason once, and the
        // std::list keeps record addresses stable if it has to grow.
        for (uint32_t i = 0; i < 2 * (m_sockCount + 1u); ++i) {
          m_closeStore.emplace_back();
          mvListAppend(&m_closeFreeList, &m_closeStore.back().link);
        }
      } catch (const std::bad_alloc&) {
        failure = "CMVSocket::Initialize, Alloc new list failed";
      }
    }
    if (failure == nullptr) {
      m_pool.Clear();
      if (timing.tickMs != 0) {
        m_timerId = mvTimerAdd(timing.tickMs, &m_timer, 0);
        if (m_timerId == 0) failure = "CMVSocket::Initialize, Add Timer failed";
      }
    }
  }
  if (failure == nullptr) {
    // Must be set before the thread starts, since DispProc leaves its loop at the first wake that
    // finds the module not running. A timer tick that comes earlier is ignored by TimerProc.
    m_running = 1;
    m_disp = std::make_unique<Disp>(this);
    if (m_disp->Start(0) == 0) failure = "CMVSocket::Initialize, Start dispatch thread failed";
  }
  if (failure != nullptr) {
    mvLogOut(0, "%s", failure);
    // Called with the lock released, because Clean takes it and also waits for the dispatch
    // thread, which takes it as well. Clean tests what exists, so it can undo a setup that stopped
    // halfway.
    Clean();
    return 0;
  }
  mvLogOut(1, "Socket::Initialize, success");
  return 1;
}

void CMVSocket::Clean() {
  mvLogOut(1, "Socket: clean, begin");
  // The order matters: the flag is cleared first so that the woken dispatch thread sees it and
  // ends. The thread, the timer and the process are then stopped before the tables they work on
  // are released.
  m_running = 0;
  if (m_disp) {
    // Set directly and not through Wake, which would skip the set while a wake is marked as
    // pending.
    SetDispEvent();
    m_disp->Wait();
    m_disp.reset();
  }
  mvLogOut(3, "Socket: clean, Dispatch thread stop");
  if (m_timerId != 0) {
    mvTimerDelete(m_timerId);
    m_timerId = 0;
  }
  mvLogOut(3, "Socket: Clean, delete timer");
  if (m_proc) m_proc->Clean();
  mvLogOut(3, "Socket: clean, Proc clean");
  {
    Guard guard(m_cs);
    mvLogOut(3, "Socket: Clean, in section");
    ReleaseTables();
    m_name.Clear();
    m_flags = 0;
  }
  {
    // Changed under the quiet lock so that a thread in WaitQuiet cannot test its condition, miss
    // the notify below and sleep on until its time-out.
    std::lock_guard<std::mutex> quiet(m_quietLock);
    m_dispBusy = false;
    m_wakePending = false;
  }
  m_quietCv.notify_all();
  mvLogOut(1, "Socket: clean, finish");
}

// Drops the whole state at once, with the lock held and the dispatch thread gone. Unlike SockFree
// it posts no discard events for blocks still queued.
void CMVSocket::ReleaseTables() {
  for (MV_SOCKET& s : m_socks) {
    for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) {
      if (s.send[p].ring.ppBlocks != nullptr) mvRingFree(&s.send[p].ring);
      if (s.recv[p].ring.ppBlocks != nullptr) mvRingFree(&s.recv[p].ring);
    }
  }
  m_socks.clear();
  m_news.clear();
  m_eventStore.clear();
  m_closeStore.clear();
  m_discards.clear();
  m_eventsFree = 0;
  // The nodes lived in the storage just cleared, so each list head has to be reset or it would
  // point to freed memory.
  for (MV_LIST* list : {&m_eventFreeList, &m_events, &m_closeFreeList, &m_closes, &m_freeSocks, &m_openSocks,
                        &m_dispQueue, &m_timerList}) {
    mvListInit(list);
  }
  m_pool.Clear();  // every block of every ring goes with it
}

uint32_t CMVSocket::CleanAll() {
  if (!Running()) return 0;
  {
    // SockFree unlinks the head from m_openSocks, which is what ends the loop. It may also post
    // discard events, and the Wake below gets them to the node.
    Guard guard(m_cs);
    while (MV_LIST_NODE* node = m_openSocks.head) SockFree(OpenOf<MV_SOCKET>(node));
    m_name.Clear();
    m_proc->Reset();
  }
  Wake();
  return 0;
}

// ---- socket table ----

CMVSocket::MV_SOCKET* CMVSocket::SockOf(uint32_t uSock) {
  // Looks up a plain table index; the lock must be held as long as the pointer is used. An index
  // out of range or a free slot gives null.
  if (uSock >= m_socks.size()) return nullptr;
  MV_SOCKET* s = &m_socks[uSock];
  return s->usUsed != 0 ? s : nullptr;
}

// Looks up a handle, which pairs the index with the slot's check word. SockFree renews that word,
// so a handle kept from an earlier session stops matching. A free slot is not ruled out here, so
// Add and SockEventConnect test usUsed themselves.
CMVSocket::MV_SOCKET* CMVSocket::SockOfHandle(uint32_t handle) {
  const uint32_t index = mvHandleIndex(handle);
  if (handle == 0 || index >= m_socks.size()) return nullptr;
  MV_SOCKET* s = &m_socks[index];
  return s->usCheck == mvHandleCheck(handle) ? s : nullptr;
}

uint32_t CMVSocket::SockHandle(const MV_SOCKET* s) const { return mvHandleMake(s->uIndex, s->usCheck); }

// One set of the event per pass: a wake while one is pending adds nothing.
void CMVSocket::Wake() {
  if (!m_wakePending.exchange(true)) SetDispEvent();
}

void CMVSocket::SetDispEvent() { m_dispEvent.Set(); }

// Queues the socket for the next pass; the lock must be held. A prio of MV_SOCK_PRIOS marks work
// of the whole socket and leaves uPrioWork alone. Nothing is woken here: callers outside the
// dispatch thread follow up with Wake.
void CMVSocket::SockFlagSet(MV_SOCKET* s, uint32_t flag, uint32_t prio) {
  mvListAppend(&m_dispQueue, &s->dispLink);
  if (prio < MV_SOCK_PRIOS) s->uPrioWork[prio] |= flag;
  s->uWork |= flag;
  m_flags.fetch_or(flag & MV_SW_SOCKS);
}

// Takes a free slot and binds it to a peer record and eight rings. A failure on the way gives back
// what was taken and returns null with the slot on the free list. The owner is left for the caller
// to set.
CMVSocket::MV_SOCKET* CMVSocket::SockAlloc(const MV_ADDR* addr) {
  MV_LIST_NODE* node = mvListPopHead(&m_freeSocks);
  if (node == nullptr) return nullptr;
  MV_SOCKET* s = OpenOf<MV_SOCKET>(node);
  // Renewed before PeerAdd, because the handle passed there is built from this word.
  mvCheckWordRenew(&s->usCheck);
  s->pPeer = m_proc->PeerAdd(addr, SockHandle(s));
  if (s->pPeer == nullptr) {
    mvListAppend(&m_freeSocks, &s->link);
    return nullptr;
  }
  bool ok = true;
  for (uint32_t p = 0; p < MV_SOCK_PRIOS && ok; ++p) {
    ok = mvRingAlloc(&s->send[p].ring, m_sendRing[p]) != 0 && mvRingAlloc(&s->recv[p].ring, m_recvRing[p]) != 0;
  }
  if (!ok) {
    for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) {
      mvRingFree(&s->send[p].ring);
      mvRingFree(&s->recv[p].ring);
    }
    m_proc->PeerFree(s->pPeer);
    s->pPeer = nullptr;
    mvListAppend(&m_freeSocks, &s->link);
    return nullptr;
  }
  for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) {
    SendReset(s, p);
    RecvReset(s, p);
    s->uPrioWork[p] = 0;
    s->uPrioTimer[p] = 0;
  }
  s->usUsed = 1;
  s->usTimerPrio = 0;
  s->usIdle = 0;
  s->uWork = 0;
  s->uTimer = 0;
  // A fresh cookie for the new session; the peer's stays 0 until it is learned.
  s->uOwnCookie = mvRandU32();
  s->uPeerCookie = 0;
  s->uState = MV_SOCK_IDLE;
  s->uQuery = 0;
  s->uInitTicks = 0;
  s->uSendOwn = s->uSendPeer = s->uRecvOwn = s->uRecvPeer = 0;
  s->strName.Clear();
  mvListAppend(&m_openSocks, &s->link);
  return s;
}

// Ends a session and returns its slot, with the lock held. Both work lists are left first, so that
// a later pass cannot reach the slot through them.
bool CMVSocket::SockFree(MV_SOCKET* s) {
  mvDebugTrace("CMVSocket::SockFree, uSock=%u", s->uIndex);
  mvListRemove(&m_dispQueue, &s->dispLink);
  mvListRemove(&m_timerList, &s->timerLink);
  for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) {
    MV_SEND_WND* sw = &s->send[p];
    while (mvRingCount(&sw->ring) != 0) {
      MV_SOCK_BLOCK* block = mvRingPop(&sw->ring);
      if (block == nullptr) continue;
      // Each block still in the send ring is reported by its tag before it is freed, so a queued
      // message of three blocks gives three discards.
      DiscardPost(block->uTag, s->uIndex);
      m_pool.Free(block);
    }
    mvRingFree(&sw->ring);
    RecvReset(s, p);
    mvRingFree(&s->recv[p].ring);
    SendReset(s, p);
    s->uPrioWork[p] = 0;
    s->uPrioTimer[p] = 0;
  }
  if (s->pPeer != nullptr) m_proc->PeerFree(s->pPeer);
  s->pPeer = nullptr;
  // From here on, handles of the old session no longer match in SockOfHandle.
  mvCheckWordRenew(&s->usCheck);
  s->usUsed = 0;
  s->uWork = 0;
  s->usIdle = 0;
  s->usTimerPrio = 0;
  s->uTimer = 0;
  s->uOwner = kNoOwner;
  s->strName.Clear();
  s->uPeerCookie = 0;
  s->uState = MV_SOCK_IDLE;
  s->uQuery = 0;
  s->uInitTicks = 0;
  s->uOwnCookie = mvRandU32();
  mvListRemove(&m_openSocks, &s->link);
  mvListAppend(&m_freeSocks, &s->link);
  return true;
}

// Starts the handshake over with a new own cookie and the peer's forgotten. The rings, the owner
// and the peer record are not touched here. The caller holds the lock and calls Wake afterwards.
void CMVSocket::SockRestart(MV_SOCKET* s) {
  s->uState = MV_SOCK_IDLE;
  TimerFlagClear(s, 0, MV_ST_INIT);
  s->uOwnCookie = mvRandU32();
  s->uPeerCookie = 0;
  SockFlagSet(s, MV_SW_INIT, MV_SOCK_PRIOS);
}

// ---- new-list ----

MV_SOCK_NEW* CMVSocket::NewOf(uint32_t handle) {
  const uint32_t index = mvHandleIndex(handle);
  if (handle == 0 || index >= m_news.size()) return nullptr;
  MV_SOCK_NEW* entry = &m_news[index];
  return entry->usUsed != 0 && entry->usCheck == mvHandleCheck(handle) ? entry : nullptr;
}

// Keeps one entry per address. A repeated request updates the kind and cookie but not usReported,
// so the node is not asked twice. The scan goes on past the first free slot because a match may
// still follow it.
void CMVSocket::NewAlloc(const MV_ADDR* addr, uint32_t kind, uint32_t cookie) {
  MV_SOCK_NEW* slot = nullptr;
  for (MV_SOCK_NEW& entry : m_news) {
    if (entry.usUsed != 0 && mvAddrCompare(&entry.addr, addr) == 0) {
      entry.usKind = static_cast<uint16_t>(kind);
      entry.uCookie = cookie;
      return;
    }
    if (entry.usUsed == 0 && slot == nullptr) slot = &entry;
  }
  if (slot == nullptr) return;  // full: the packet is dropped
  slot->addr = *addr;
  slot->usUsed = 1;
  slot->usReported = 0;
  slot->usKind = static_cast<uint16_t>(kind);
  slot->uCookie = cookie;
  m_flags.fetch_or(MV_SW_NEW);
}

void CMVSocket::NewFree(MV_SOCK_NEW* entry) {
  if (entry == nullptr) return;
  // Saved before the wipe, since the draw of the next check word takes the old one as its
  // argument.
  const uint16_t check = entry->usCheck;
  *entry = MV_SOCK_NEW{};
  entry->usCheck = mvRandCookie(check);
}

// ---- events ----

MV_SOCK_EVENT* CMVSocket::EventPost(uint32_t code, uint32_t prio, uint32_t method, uint32_t v1, uint32_t v2,
                                    uint32_t v3, uint32_t sock) {
  MV_LIST_NODE* node = mvListPopHead(&m_eventFreeList);
  if (node == nullptr) return nullptr;  // the caller keeps its work and tries again
  MV_SOCK_EVENT* ev = mvRecordOf<MV_SOCK_EVENT>(node, offsetof(MV_SOCK_EVENT, link));
  --m_eventsFree;
  ev->bCode = static_cast<uint8_t>(code);
  ev->bPrio = static_cast<uint8_t>(prio);
  ev->uMethod = static_cast<uint16_t>(method);
  ev->uValue1 = v1;
  ev->uValue2 = v2;
  ev->uValue3 = v3;
  ev->uSock = sock;
  mvListAppend(&m_events, &ev->link);
  return ev;
}

// The discard of a freed block: its event now, or, with the pool empty, on a
// later pass (the block itself is gone, only its tag waits).
void CMVSocket::DiscardPost(uint32_t tag, uint32_t sock) {
  // Posts directly only when no earlier discard is waiting; otherwise this one would overtake it.
  if (m_discards.empty() && EventPost(MV_SOCK_EVENT_DISCARD, 0, 0, 0, tag, 0, sock) != nullptr) return;
  try {
    m_discards.push_back({tag, sock});
    m_flags.fetch_or(MV_SW_DISCARD);
  } catch (const std::bad_alloc&) {
    mvLogOut(0, "Socket::EventPost, no memory, code=%u", MV_SOCK_EVENT_DISCARD);
  }
}

// Queues a close for the dispatch pass to post. A repeat of the same index and reason adds
// nothing, which keeps the list short when a session fails several times before a pass.
void CMVSocket::CloseNotice(uint32_t sock, uint32_t reason) {
  for (MV_LIST_NODE* node = m_closes.head; node != nullptr; node = node->next) {
    const MV_SOCK_CLOSE* c = mvRecordOf<MV_SOCK_CLOSE>(node, offsetof(MV_SOCK_CLOSE, link));
    if (c->uSock == sock && c->uReason == reason) return;  // already queued
  }
  MV_LIST_NODE* node = mvListPopHead(&m_closeFreeList);
  MV_SOCK_CLOSE* c = nullptr;
  if (node != nullptr) {
    c = mvRecordOf<MV_SOCK_CLOSE>(node, offsetof(MV_SOCK_CLOSE, link));
  } else {
    try {
      m_closeStore.emplace_back();
      c = &m_closeStore.back();
    } catch (const std::bad_alloc&) {
      mvLogOut(0, "Socket::CloseNotice, no memory, Sock=%u", sock);
      return;
    }
  }
  c->uSock = sock;
  c->uReason = reason;
  mvListAppend(&m_closes, &c->link);
  m_flags.fetch_or(MV_SW_CLOSE);
}

// ---- dispatch ----

void CMVSocket::DispProc() {
  std::vector<MV_SOCK_EVENT*> events;
  for (;;) {
    m_dispEvent.Wait();
    if (!Running()) {
      mvDebugTrace("CMVSocket::DispProc: Disable");
      break;
    }
    // Raised before the pass clears any work flag. Otherwise WaitQuiet could see no flags and an
    // idle thread while the work is still under way.
    m_dispBusy = true;
    m_wakePending = false;  // work flagged from here on sets the event again
    {
      // A few passes back to back while sockets still have work: each pass
      // still takes one block per socket, but the lock and the wake are paid
      // once for them.
      Guard guard(m_cs);
      for (uint32_t pass = 0; pass < kPassesPerWake; ++pass) {
        DispPass(&events);
        // Stops early when no socket has work left, or when the pool is empty: records come back
        // only in EventDrain, so more passes before it could post nothing.
        if ((m_flags.load() & MV_SW_SOCKS) == 0 || EventsFree() == 0) break;
      }
    }
    EventDrain(&events);
    // Work kept for another try gets its own wake here, so it need not wait for the next tick or
    // call.
    if (m_flags.load() != 0) Wake();
    m_dispBusy = false;
    // The busy mark is cleared before the waiters are counted, while WaitQuiet counts itself
    // before it tests the mark. So one side always sees the other, and the notify is not lost.
    if (m_quietWaiters.load() != 0 && m_flags.load() == 0) {
      std::lock_guard<std::mutex> quiet(m_quietLock);
      m_quietCv.notify_all();
    }
  }
}

// One round with the lock held: sockets first, then timers, closes, discards and new requests. The
// posted events are moved to `out` at the end. The later sections also pick up closes and discards
// raised by the earlier ones.
void CMVSocket::DispPass(std::vector<MV_SOCK_EVENT*>* out) {
  using Handler = bool (CMVSocket::*)(MV_SOCKET*);
  struct Step {
    uint32_t flag;
    Handler run;
  };
  // Steps run in this order for each socket. A handler returns true when its work is done and
  // false to keep its flag for the next pass. Work flagged by one step for a later one is done in
  // the same pass; for an earlier one it waits.
  static constexpr Step kSteps[] = {
      {MV_SW_INITR, &CMVSocket::DispInitReply}, {MV_SW_INIT, &CMVSocket::DispInitStart},
      {MV_SW_INITQ, &CMVSocket::DispInitQuery}, {MV_SW_ACK, &CMVSocket::DispRecvAck},
      {MV_SW_RECV, &CMVSocket::DispRecvData},   {MV_SW_LOSS, &CMVSocket::SendLoss},
      {MV_SW_SEND, &CMVSocket::SendPump},       {MV_SW_READ, &CMVSocket::DispReadData},
      {MV_SW_DROP, &CMVSocket::DispDrop},
  };

  if ((m_flags.load() & MV_SW_SOCKS) != 0) {
    // Cleared before the walk, so a flag raised by a handler during it survives. Clearing
    // afterwards would lose that work.
    m_flags.fetch_and(~MV_SW_SOCKS);
    uint32_t keep = 0;
    MV_LIST_NODE* node = m_dispQueue.head;
    while (node != nullptr) {
      // Read before the record is handled, since handling may unlink the node.
      MV_LIST_NODE* next = node->next;
      MV_SOCKET* s = mvRecordOf<MV_SOCKET>(node, offsetof(MV_SOCKET, dispLink));
      // A requested free goes before other work, so a deleted socket sends and reads nothing more
      // in this pass.
      if ((s->uWork & MV_SW_FREE) != 0) {
        if (s->usUsed != 0) SockFree(s);
        s->uWork = 0;
        mvListRemove(&m_dispQueue, &s->dispLink);
      } else if (s->usUsed == 0) {
        s->uWork = 0;
        mvListRemove(&m_dispQueue, &s->dispLink);
      } else {
        for (const Step& step : kSteps) {
          if ((s->uWork & step.flag) != 0 && (this->*step.run)(s)) s->uWork &= ~step.flag;
        }
        if (s->uWork != 0) {
          keep |= s->uWork;
        } else {
          mvListRemove(&m_dispQueue, &s->dispLink);
        }
      }
      node = next;
    }
    // Raises again what sockets kept, so that DispProc runs another pass or wakes itself.
    m_flags.fetch_or(keep & MV_SW_SOCKS);
  }

  if ((m_flags.load() & MV_SW_TIMER) != 0) {
    // TimerProc raises one bit without the lock, so ticks that pile up before a pass lead to a
    // single walk of the timer list.
    m_flags.fetch_and(~MV_SW_TIMER);
    MV_LIST_NODE* node = m_timerList.head;
    while (node != nullptr) {
      MV_LIST_NODE* next = node->next;
      DispTimer(mvRecordOf<MV_SOCKET>(node, offsetof(MV_SOCKET, timerLink)));
      node = next;
    }
  }

  if ((m_flags.load() & MV_SW_CLOSE) != 0) {
    m_flags.fetch_and(~MV_SW_CLOSE);
    while (MV_LIST_NODE* node = mvListPopHead(&m_closes)) {
      MV_SOCK_CLOSE* c = mvRecordOf<MV_SOCK_CLOSE>(node, offsetof(MV_SOCK_CLOSE, link));
      // The owner is looked up now and not when the close was queued. A slot freed in the meantime
      // gives kNoOwner.
      const uint32_t owner = c->uSock < m_socks.size() ? m_socks[c->uSock].uOwner : kNoOwner;
      if (EventPost(MV_SOCK_EVENT_CLOSE, 4, 0, 0, c->uReason, owner, c->uSock) == nullptr) {
        mvListAppend(&m_closes, node);  // tried again on the next pass
        m_flags.fetch_or(MV_SW_CLOSE);
        break;
      }
      mvListAppend(&m_closeFreeList, node);
    }
  }

  if ((m_flags.load() & MV_SW_DISCARD) != 0) {
    m_flags.fetch_and(~MV_SW_DISCARD);
    while (!m_discards.empty()) {
      // Copied out and removed only after the post succeeds, so an empty pool loses no tag and
      // keeps the order.
      const auto [tag, sock] = m_discards.front();
      if (EventPost(MV_SOCK_EVENT_DISCARD, 0, 0, 0, tag, 0, sock) == nullptr) {
        m_flags.fetch_or(MV_SW_DISCARD);
        break;
      }
      m_discards.pop_front();
    }
  }

  if ((m_flags.load() & MV_SW_NEW) != 0) {
    m_flags.fetch_and(~MV_SW_NEW);
    for (uint32_t i = 0; i < m_news.size(); ++i) {
      MV_SOCK_NEW& entry = m_news[i];
      if (entry.usUsed == 0 || entry.usReported != 0) continue;
      // The third value is the handle the node passes to Add as newHandle to accept. The entry
      // stays in use until Add takes it or EventDrain sees it refused.
      if (EventPost(MV_SOCK_EVENT_REQUEST, 0, 0, 0, 0, mvHandleMake(i, entry.usCheck), MV_SOCK_ALL) == nullptr) {
        m_flags.fetch_or(MV_SW_NEW);
        break;
      }
      entry.usReported = 1;
    }
  }

  // Moved to the thread's own vector so that they can be delivered without the lock.
  while (MV_LIST_NODE* node = mvListPopHead(&m_events)) {
    out->push_back(mvRecordOf<MV_SOCK_EVENT>(node, offsetof(MV_SOCK_EVENT, link)));
  }
}

void CMVSocket::EventDrain(std::vector<MV_SOCK_EVENT*>* events) {
  for (MV_SOCK_EVENT* ev : *events) {
    // No lock is held here, so the node may call Send, Receive or Add from inside the event.
    // Without a node each event counts as not taken.
    const uint32_t taken =
        m_node != nullptr ? m_node->SockEvent(ev->bCode, ev->bPrio, ev->uMethod, ev->uValue1, ev->uValue2, ev->uValue3)
                          : 0;
    if (taken != 0) continue;
    if (ev->bCode == MV_SOCK_EVENT_RECEIVE) {
      // A message the node did not take is dropped, so that it does not hold up the ones behind
      // it.
      ReceiveDrop(ev->uSock, ev->bPrio, ev->uMethod, ev->uValue1);
    } else if (ev->bCode == MV_SOCK_EVENT_REQUEST) {
      Guard guard(m_cs);
      // Refusing frees the entry, so the address can ask again. If the node has already used up
      // the handle, NewOf returns null and nothing happens.
      NewFree(NewOf(ev->uValue3));
    }
  }
  if (events->empty()) return;
  // Records return to the pool only after the whole batch is delivered, since the loop above still
  // reads them.
  Guard guard(m_cs);
  for (MV_SOCK_EVENT* ev : *events) {
    mvListAppend(&m_eventFreeList, &ev->link);
    ++m_eventsFree;
  }
  events->clear();
}

// Only raises a flag and wakes: the sockets' timers run in DispTimer on the dispatch thread. The
// node's own tick is called here without the lock.
void CMVSocket::TimerProc() {
  if (!Running()) {
    mvDebugTrace("CMVSocket::TimerProc: Disable");
    return;
  }
  m_flags.fetch_or(MV_SW_TIMER);
  Wake();
  const uint32_t tick = brisca::GetTickCount();
  m_lastTick = tick;
  if (m_node != nullptr) m_node->TimerTick(tick);
}

bool CMVSocket::WaitQuiet(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> quiet(m_quietLock);
  // Counted before the condition is tested; DispProc notifies only when it sees a waiter.
  ++m_quietWaiters;
  const bool quietNow = m_quietCv.wait_for(quiet, std::chrono::milliseconds(timeoutMs),
                                           [this] { return !Running() || (m_flags.load() == 0 && !m_dispBusy); });
  --m_quietWaiters;
  return quietNow;
}

uint32_t CMVSocket::BlocksInUse() {
  Guard guard(m_cs);
  return m_pool.InUse();
}

// ---- the node's operations ----

int32_t CMVSocket::Add(MV_ADDR* addr, uint32_t newHandle, uint32_t owner) {
  if (!Running()) return MV_SOCK_ERR_ADD;
  int32_t result = MV_SOCK_ERR_ADD;
  {
    Guard guard(m_cs);
    MV_ADDR target{};
    MV_SOCK_NEW* entry = nullptr;
    if (newHandle != 0) {
      entry = NewOf(newHandle);
      if (entry != nullptr) {
        target = entry->addr;
        if (addr != nullptr) *addr = target;
      }
    } else if (addr != nullptr) {
      target = *addr;
    }
    if (entry != nullptr || (newHandle == 0 && addr != nullptr)) {
      MV_SOCKET* s = nullptr;
      // An address that already has a live socket keeps it: the owner changes and the handshake
      // starts again, but the rings and the own cookie stay.
      if (const uint32_t bound = m_proc->PeerSocket(&target); bound != 0) {
        s = SockOfHandle(bound);
        if (s != nullptr && s->usUsed == 0) s = nullptr;
      }
      if (s != nullptr) {
        s->uOwner = owner;
        s->uState = MV_SOCK_IDLE;
        TimerFlagClear(s, 0, MV_ST_INIT);
        SockFlagSet(s, MV_SW_INIT, MV_SOCK_PRIOS);
      } else if ((s = SockAlloc(&target)) != nullptr) {
        s->uOwner = owner;
        SockFlagSet(s, MV_SW_INIT, MV_SOCK_PRIOS);
        mvDebugTrace("CMVSocket::Add, New alloc, Socket=%u", s->uIndex);
      }
      if (s != nullptr) {
        if (entry != nullptr) {
          // An entry of this kind carries the peer's cookie. It is copied before the entry is
          // wiped, and uQuery lets SockEventConnect raise the reply again if the path comes up
          // later.
          if (entry->usKind == 1) {
            s->uPeerCookie = entry->uCookie;
            s->uQuery = 1;
            SockFlagSet(s, MV_SW_INITQ, MV_SOCK_PRIOS);
          }
          NewFree(entry);
        }
        result = static_cast<int32_t>(s->uIndex);
      }
    }
  }
  Wake();
  mvDebugTrace("CMVSocket::Add, iRet=%d", result);
  return result;
}

// Splits a message into blocks and queues them for SendPump. Returns the bytes queued, 0 when
// there is no room at present, or a negative code.
int32_t CMVSocket::Send(uint32_t uSock, MV_SOCK_IO* io, uint32_t flags) {
  if (!Running()) return MV_SOCK_ERR_STOPPED;
  Guard guard(m_cs);
  MV_SOCKET* s = SockOf(uSock);
  if (s == nullptr) return MV_SOCK_ERR_SOCKET;
  if (io == nullptr || io->uSize == 0 || io->pData == nullptr) return MV_SOCK_ERR_ADD;
  // Higher values are clamped: a request with priority 7 is sent as 3, and that is written back to
  // the caller.
  const uint32_t prio = std::min<uint32_t>(io->uPrio, 3);
  MV_SEND_WND* sw = &s->send[prio];
  const bool stream = (flags & MV_SOCK_SEND_STREAM) != 0;
  // Rounds up, so one byte more than a full block takes two blocks.
  const uint32_t blocks = (io->uSize + MV_SOCK_BLOCK_DATA - 1) / MV_SOCK_BLOCK_DATA;
  const uint32_t room = mvRingRoom(&sw->ring);
  // A whole message goes in completely or not at all. With a capacity of 16, one of 17 blocks is
  // an error, while one of 10 blocks with 5 free returns 0 and can be tried again.
  if (!stream && blocks > sw->ring.uCap) return MV_SOCK_ERR_ADD;  // can never fit
  if (!stream && blocks > room) {
    if (sw->usTop == sw->usAck && sw->usSendable == 0) sw->usSendable = SendOpen(sw);
    SockFlagSet(s, MV_SW_SEND, prio);
    Wake();
    mvDebugTrace("CMVSocket::Send, Not buffer, uSock=%u, uPrio=%u", uSock, prio);
    return 0;
  }
  // Cuts a message only in stream mode: 10 blocks with 5 free queue the first 5, and the caller
  // sends the rest from the returned byte count on.
  const uint32_t count = std::min(blocks, room);
  uint8_t carried = 0;
  if ((flags & MV_SOCK_SEND_FLAG0) != 0) carried |= MV_SOCK_BLK_FLAG0;
  if ((flags & MV_SOCK_SEND_FLAG3) != 0) carried |= MV_SOCK_BLK_FLAG3;
  uint32_t queued = 0;
  // The lock is held throughout, so the dispatch thread cannot send the first blocks while later
  // ones may still fail.
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t len = std::min(MV_SOCK_BLOCK_DATA, io->uSize - queued);
    MV_SOCK_BLOCK* block = m_pool.Alloc(io->pData + queued, len, 0);
    const bool pushed = block != nullptr && mvRingPush(&sw->ring, block) != 0;
    if (!pushed) {
      mvDebugTrace(block == nullptr ? "CMVSocket::Send 1" : "CMVSocket::Send 2");
      m_pool.Free(block);
      // Take back what this call queued: nothing of it has gone out yet.
      for (uint32_t k = 0; k < i; ++k) m_pool.Free(mvRingUnpush(&sw->ring));
      return MV_SOCK_ERR_ADD;
    }
    uint8_t blockFlags = carried;
    if (stream) {
      blockFlags |= MV_SOCK_BLK_STREAM;
    } else if (i + 1 == blocks) {
      blockFlags |= MV_SOCK_BLK_END;
    }
    mvSockPutData(block->buf.data + MV_SOCK_PACKET_OFFSET, blockFlags, static_cast<uint8_t>(prio), 0, 0,
                  io->ulObject, io->uMethod, io->usSub, io->uValue);
    // The tag is set on each block, as SockFree reports discards block by block.
    block->uTag = io->uTag;
    queued += len;
  }
  io->uPrio = prio;
  io->uRemain = mvRingRoom(&sw->ring);
  if (sw->usTop == sw->usAck && sw->usSendable == 0) {
    sw->usSendable = SendOpen(sw);
    mvDebugTrace("CMVSocket::Send, send wnd is closed, open it now, Socket=%u, uPrio=%u", uSock, prio);
  }
  // A stream call that finds the ring full queues nothing and returns 0 without flagging any work.
  if (count != 0) {
    SockFlagSet(s, MV_SW_SEND, prio);
    Wake();
  }
  return static_cast<int32_t>(queued);
}

int32_t CMVSocket::Receive(uint32_t uSock, MV_SOCK_IO* io) {
  if (!Running()) return MV_SOCK_ERR_STOPPED;
  Guard guard(m_cs);
  MV_SOCKET* s = SockOf(uSock);
  if (s == nullptr || io == nullptr) return MV_SOCK_ERR_STOPPED;
  uint32_t prio = io->uPrio;
  uint32_t size = 0;
  // A priority above 3 means any: the scan starts at 0 and stops at the first priority with a
  // message ready, or with an error, as MV_NPOS is not 0 either.
  if (prio > 3) {
    for (prio = 0; prio < MV_SOCK_PRIOS; ++prio) {
      size = ReceiveCheck(s, prio, nullptr);
      if (size != 0) break;
    }
    if (prio == MV_SOCK_PRIOS) return 0;
  } else {
    size = ReceiveCheck(s, prio, nullptr);
  }
  if (size == MV_NPOS) {
    mvDebugTrace("CMVSocket::Receive 1");
    return MV_SOCK_ERR_STOPPED;
  }
  if (size == 0) return 0;
  // Flagged before the checks below, so the dispatch thread looks at this priority again even when
  // the call ends in a mismatch or a buffer too small.
  SockFlagSet(s, MV_SW_READ, prio);
  Wake();
  uint32_t object = 0, method = 0;
  HeadOf(mvRingAt(&s->recv[prio].ring, 0), &object, &method);
  // This check and the two after it leave the message in the ring, so the caller can come back
  // with a larger buffer or another filter.
  if (size > io->uSize || (size != 0 && io->pData == nullptr)) return MV_SOCK_ERR_BUFFER;
  // Object 0 and method 65535 match anything.
  if (io->ulObject != 0 && io->ulObject != object) {
    mvDebugTrace("CMVSocket::Receive ulObject not match");
    return MV_SOCK_ERR_OBJECT;
  }
  if (io->uMethod < 65535 && io->uMethod != method) {
    mvDebugTrace("CMVSocket::Receive uMethod not match");
    return MV_SOCK_ERR_METHOD;
  }
  io->uPrio = prio;
  return ReceiveTake(s, prio, io, true);
}

void CMVSocket::Delete(uint32_t uSock) {
  mvDebugTrace("CMVSocket::Delete, Socket=%u", uSock);
  if (!Running()) return;
  {
    Guard guard(m_cs);
    MV_SOCKET* s = SockOf(uSock);
    if (s == nullptr) return;
    // The owner is dropped at once, but the slot is freed later, by DispPass. Until then SockOf
    // still finds the socket.
    s->uOwner = kNoOwner;
    SockFlagSet(s, MV_SW_FREE, MV_SOCK_PRIOS);
  }
  Wake();
}

int32_t CMVSocket::SendRemain(uint32_t uSock, uint32_t prio) {
  if (!Running()) return MV_SOCK_ERR_STOPPED;
  Guard guard(m_cs);
  MV_SOCKET* s = SockOf(uSock);
  if (s == nullptr || prio >= MV_SOCK_PRIOS) return MV_SOCK_ERR_SOCKET;
  return static_cast<int32_t>(mvRingRoom(&s->send[prio].ring));
}

int32_t CMVSocket::ReceiveRemain(uint32_t uSock, uint32_t prio) {
  if (!Running()) return MV_SOCK_ERR_STOPPED;
  Guard guard(m_cs);
  MV_SOCKET* s = SockOf(uSock);
  if (s == nullptr || prio >= MV_SOCK_PRIOS) return MV_SOCK_ERR_SOCKET;
  const uint32_t size = ReceiveCheck(s, prio, nullptr);
  // An error from ReceiveCheck reads as "nothing ready" here, while ReceiveHead reports it as a
  // negative code.
  return size == MV_NPOS ? 0 : static_cast<int32_t>(size);
}

int32_t CMVSocket::ReceiveHead(uint32_t uSock, uint32_t prio, uint32_t* object, uint32_t* method) {
  if (!Running()) return MV_SOCK_ERR_STOPPED;
  Guard guard(m_cs);
  MV_SOCKET* s = SockOf(uSock);
  if (s == nullptr || prio >= MV_SOCK_PRIOS) return MV_SOCK_ERR_SOCKET;
  const uint32_t size = ReceiveCheck(s, prio, nullptr);
  if (size == MV_NPOS) return MV_SOCK_ERR_STOPPED;
  // With no message ready the outputs are left as they were, so callers must test the size first.
  if (size != 0) HeadOf(mvRingAt(&s->recv[prio].ring, 0), object, method);
  return static_cast<int32_t>(size);
}

uint32_t CMVSocket::GetPeerName(uint32_t uSock, char* out, uint32_t size) {
  if (!Running() || out == nullptr || size == 0) return 0;
  Guard guard(m_cs);
  MV_SOCKET* s = SockOf(uSock);
  if (s == nullptr || s->uState != MV_SOCK_CONNECTED) return 0;
  // Cuts a long name to fit: "alice" with size 4 is returned as "ali" and the terminator.
  const uint32_t n = std::min(s->strName.Length(), size - 1);
  std::memcpy(out, s->strName.Str(), n);
  out[n] = 0;
  return 1;
}

uint32_t CMVSocket::GetPeerAddrInfo(uint32_t uSock, uint32_t* through, MV_ADDR* main, MV_ADDR* local,
                                    MV_ADDR* remote, MV_ADDR* target, MV_ADDR* extra) {
  mvDebugTrace("CMVSocket::GetPeerAddrInfo, uSock=%u", uSock);
  if (!Running()) return 0;
  Guard guard(m_cs);
  MV_SOCKET* s = SockOf(uSock);
  if (s == nullptr) return 0;
  return m_proc->GetPeerAddrInfo(s->pPeer, through, main, local, remote, target, extra);
}

uint32_t CMVSocket::SetSelfName(const char* name) {
  if (!Running()) return 0;
  if (name == nullptr) name = "";
  // The length scan is bounded, and a name that fills the whole limit is refused.
  if (strnlen(name, MV_SOCK_NAME_MAX) >= MV_SOCK_NAME_MAX) return 0;
  {
    Guard guard(m_cs);
    // An unchanged name returns before the loop, which would restart the handshake of each open
    // session to announce the new one.
    if (m_name.Equal(name) != 0) return 1;
    m_name.Assign(name);
    for (MV_LIST_NODE* node = m_openSocks.head; node != nullptr; node = node->next) {
      // SockRestart does not touch `link`, so walking on from this node is valid.
      SockRestart(OpenOf<MV_SOCKET>(node));
    }
  }
  Wake();
  return 1;
}

uint32_t CMVSocket::SetPeer(uint32_t uSock, uint32_t owner) {
  {
    Guard guard(m_cs);
    MV_SOCKET* s = SockOf(uSock);
    if (s == nullptr) return 0;
    s->uOwner = owner;
    // A handshake already under way is left to finish; only the owner changes.
    if (s->uState != MV_SOCK_INITING) SockRestart(s);
  }
  Wake();
  return 1;
}

uint32_t CMVSocket::SetPeerAddr(uint32_t uSock, const MV_ADDR* target) {
  if (!Running() || target == nullptr) return 0;
  Guard guard(m_cs);
  MV_SOCKET* s = SockOf(uSock);
  if (s == nullptr) return 0;
  m_proc->PeerSetAddr(s->pPeer, target);
  return 1;
}

uint32_t CMVSocket::SetSvrAddr(const MV_ADDR* addr) {
  Guard guard(m_cs);
  return m_proc->SetSvrAddr(addr);
}

uint32_t CMVSocket::SetAddr(const MV_ADDR* addr) {
  Guard guard(m_cs);
  return m_proc->SetAddr(addr);
}

uint32_t CMVSocket::GetAddr(MV_ADDR* out, uint32_t kind) {
  Guard guard(m_cs);
  return m_proc->GetAddr(out, kind);
}

uint32_t CMVSocket::DrivRequest(uint32_t type, void* args) {
  if (type > MV_DRIV_TCP) return 0;
  Guard guard(m_cs);
  return m_proc->DrivRequest(type, args);
}

// ---- the socket process's calls ----

void CMVSocket::SockEventConnect(uint32_t sockHandle, uint32_t action) {
  mvDebugTrace("CMVSocket::SockEventConnect: uSockID=%u, uAction=%u", sockHandle, action);
  {
    Guard guard(m_cs);
    // Tested under the lock, so the table lookup that follows matches the state seen here.
    if (!Running()) return;
    MV_SOCKET* s = SockOfHandle(sockHandle);
    if (s == nullptr || s->usUsed == 0) return;
    // A peer's query still waiting for its reply is flagged again now that there is news of the
    // path.
    if (s->uQuery != 0) SockFlagSet(s, MV_SW_INITQ, MV_SOCK_PRIOS);
    // An established session keeps its state and goes straight to SendWork; any other starts its
    // handshake anew.
    if (s->uState != MV_SOCK_CONNECTED) {
      s->uState = MV_SOCK_IDLE;
      TimerFlagClear(s, 0, MV_ST_INIT);
      SockFlagSet(s, MV_SW_INIT, MV_SOCK_PRIOS);
    }
    SendWork(s);
  }
  Wake();
}

void CMVSocket::SockEventAddrChange() {
  {
    Guard guard(m_cs);
    if (!Running()) return;
    // MV_SOCK_ALL is no table index, so the pass posts a single close event for all sessions, with
    // kNoOwner as owner. The sockets are not freed here.
    CloseNotice(MV_SOCK_ALL, MV_SOCK_CLOSE_ADDR);
  }
  Wake();
}
