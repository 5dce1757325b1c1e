/*
 * Builds the node up and takes it down. Modules are attached to numbered slots first; Initialize
 * then starts the sockets, the extensions and the classes, allocates the record tables and starts
 * the dispatch thread last. Clean stops the thread first and frees the tables last, and a failed
 * Initialize goes through the same Clean, which therefore has to cope with a half-built node. Once
 * the node runs, Raise and TakeFlag hand work to the dispatch thread through one atomic flag word
 * and an event.
 */
#include "p2p/session/mv_node.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "p2p/transport/mv_handle.h"
#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_sock_lib.h"
#include "platform/msvc_rand.h"

namespace {
// For lists whose records were allocated one by one. Records that live in a table array must not
// come here, because each one is deleted on its own.
template <class T>
void FreeList(MV_LIST* list) {
  while (MV_LIST_NODE* n = mvListPopHead(list)) delete mvNodeRecordOf<T>(n, offsetof(T, link));
}
}  // namespace

IMVNode* mvNodeCreate() { return new (std::nothrow) CMVNode(); }

CMVNode::CMVNode() : CMVNode(std::make_unique<CMVSessionSockets>()) {}

// The sockets and m_classProc are members declared before the two classes, so they are already
// built when their addresses are passed on here.
CMVNode::CMVNode(std::unique_ptr<ISessionSockets> sockets)
    : m_param(mvNodeParamDefault()),
      m_sockets(std::move(sockets)),
      m_peer(m_sockets.get(), &m_classProc, this),
      m_group(&m_classProc, this) {
  m_sockets->SetNode(this);
  // Clean empties these lists even if Initialize was never called, so they have to be valid from
  // construction on.
  for (MV_LIST* l : {&m_extFree, &m_extPosted, &m_extReady, &m_extDone, &m_extInstFree, &m_extInstUsed,
                     &m_classTimers, &m_objFree, &m_objUsed, &m_objDisp, &m_notifyFree, &m_notifyPending,
                     &m_unitFree, &m_unitUsed, &m_unitPending, &m_handleFree, &m_handlePending, &m_resultFree,
                     &m_resultPending, &m_waiterFree, &m_waiterUsed}) {
    mvListInit(l);
  }
  brisca::MsvcSrand(static_cast<uint32_t>(std::time(nullptr)));
}

// The sockets keep their pointer to the node until Clean has stopped them, and lose it before the
// members are destroyed.
CMVNode::~CMVNode() {
  Clean();
  m_sockets->SetNode(nullptr);
}

// The destructor runs Clean once more, so Clean must be harmless when repeated.
void CMVNode::Release() {
  Clean();
  delete this;
}

uint32_t CMVNode::DrivRequest(uint32_t type, void* args) { return m_sockets->DrivRequest(type, args); }

uint32_t CMVNode::SetRelayList(const MV_RELAY_ITEM* items, uint32_t count) {
  return m_sockets->SetRelayList(items, count);
}

uint32_t CMVNode::SocketClean() { return m_sockets->CleanAll(); }

// The range keeps out 0 and 65535 and makes the cast to 16 bits lossless. An occupied slot is
// refused rather than replaced.
uint32_t CMVNode::AttachExt(IMVExt* module, uint32_t index, uint32_t param) {
  if (module == nullptr || index >= MV_NODE_MODULES || param < 1 || param > 65534) return 0;
  if (m_exts[index].module != nullptr) return 0;
  m_exts[index] = ExtEntry{module, static_cast<uint16_t>(param), 0};
  return 1;
}

// The link goes one way: module a is told about b, while b learns nothing of a. Both must be
// attached before.
uint32_t CMVNode::LinkExt(uint32_t a, uint32_t b) {
  if (a >= MV_NODE_MODULES || b >= MV_NODE_MODULES) return 0;
  if (m_exts[a].module == nullptr || m_exts[b].module == nullptr) return 0;
  m_exts[a].module->Link(m_exts[b].module, b, this);
  return 1;
}

uint32_t CMVNode::AttachClass(IMVClass* module, uint32_t index, uint32_t count) {
  if (module == nullptr || index >= MV_NODE_MODULES || count < 1 || count > 65534) return 0;
  if (m_classes[index].module != nullptr) return 0;
  ClassEntry& e = m_classes[index];
  e.module = module;
  e.period = 0;
  e.counter = 0;
  e.count = static_cast<uint16_t>(count);
  e.started = 0;
  return 1;
}

// Clean runs before the line is logged, so the reason of the failure comes after the lines of the
// clean-up. The result is 0 so that a caller can return it directly.
uint32_t CMVNode::Fail(const char* line) {
  Clean();
  if (line != nullptr) mvLogOut(0, "%s", line);
  return 0;
}

uint32_t CMVNode::Initialize(uint64_t context, IMVNodeProc* proc, const MV_NODE_PARAM* param) {
  m_context = context;
  m_owner = proc;
  mvNodeParamMerge(&m_param, param);
  m_name.Assign(m_param.szName, 127);

  // The built-in classes take their slots here. A module attached earlier under either index makes
  // Initialize fail, as does a maximum outside 1 to 65534.
  if (AttachClass(&m_peer, MV_CLASS_PEER, m_param.uPeerMax) == 0) {
    return Fail("Node: Initialize: Attach MV_CLASS_Peer failed!");
  }
  if (AttachClass(&m_group, MV_CLASS_GROUP, m_param.uGroupMax) == 0) {
    return Fail("Node: Initialize: Attach MV_CLASS_Group failed!");
  }
  // The peer class needs these values before its own Initialize runs in the class loop below.
  m_peer.SetNodeName(m_name.Str());
  m_peer.SetServerMode(m_param.uServer);
  m_peer.SetObjectMax(m_param.uObjMax);

  const MV_SOCK_PARAM sockParam = mvNodeSockParam(m_param);
  m_sockets->SetParam(&sockParam);
  if (m_sockets->Initialize() == 0) return Fail("Node: Initialize: Initialize socket failed!");

  for (ExtEntry& e : m_exts) {
    if (e.module == nullptr) continue;
    if (e.module->Initialize(m_context, &m_extProc, e.param) == 0) {
      return Fail("Node: Initialize: Initialize extend module failed!");
    }
    // Set only after success, so that Clean stops just the modules that did start.
    e.started = 1;
  }
  for (ClassEntry& e : m_classes) {
    if (e.module == nullptr) continue;
    if (e.module->Initialize(m_context, &m_classProc, e.count, m_param.uClassParam) == 0) {
      return Fail("Node: Initialize: Initialize class module failed!");
    }
    e.started = 1;
  }
  // The tables are filled after the modules have initialised, so during a module's Initialize
  // there are no object or instance records yet.
  if (const uint32_t failed = AllocTables(); failed != 0) {
    // Indexed by the step number that AllocTables returns. Step 5 has a null entry, for which Fail
    // logs no line.
    static const char* const kLines[] = {nullptr, "Node: Initialize: Alloc ext instance list failed!",
                                         "Node: Initialize: Alloc object list failed!",
                                         "Node: Initialize: Alloc object hash table failed!",
                                         "Node: Initialize: Alloc mcast list failed!", nullptr};
    return Fail(kLines[std::min<uint32_t>(failed, 5)]);
  }
  m_notifyMax = m_param.uNotifyMax;
  m_notifyCount = 0;
  m_handleMax = m_param.uHandleMax;
  m_handleCount = 0;
  // Clean ends the dispatch thread by clearing m_init, so it has to be 1 before the thread starts.
  m_init.store(1);
  m_work.store(0);

  m_thread = std::make_unique<CMVNodeThread>(this);
  if (m_thread->Start(0) == 0) return Fail("Node: Initialize: Start dispatch thread failed!");
  mvLogOut(1, "Node: Initialize: success");
  return 1;
}

// 0, or the failed step: 1 extension instances, 2 objects, 3 name hash, 4
// multicast units, 5 waiters.
uint32_t CMVNode::AllocTables() {
  // A failure below returns at once and keeps what was already allocated; Initialize passes it to
  // Fail, whose Clean frees it.
  m_extInstMax = std::max(m_param.uExtInstMax, MV_NODE_EXT_INSTANCES_MIN);
  m_extInsts = new (std::nothrow) MV_EXT_INSTANCE[m_extInstMax]();
  if (m_extInsts == nullptr) return 1;
  for (uint32_t i = 0; i < m_extInstMax; ++i) {
    m_extInsts[i].ext = 65535;
    m_extInsts[i].cls = 65535;
    mvCheckWordRenew(&m_extInsts[i].check);
    mvListAppend(&m_extInstFree, &m_extInsts[i].link);
  }

  // The count is set even if the allocation then fails, which is why FreeTables tests the pointer
  // as well as the count.
  m_objMax = m_param.uObjMax;
  m_objs = new (std::nothrow) MV_NODE_OBJECT[m_objMax]();
  if (m_objs == nullptr) return 2;
  for (uint32_t i = 0; i < m_objMax; ++i) {
    MV_NODE_OBJECT& o = m_objs[i];
    o.cls = MV_CLASS_FREE;
    mvCheckWordRenew(&o.check);
    o.priv = MV_PRIV_NONE;
    o.ridMode = MV_RID_NONE;
    mvListAppend(&m_objFree, &o.link);
  }
  if (mvHashAlloc(&m_hash, m_objMax) == 0) return 3;

  m_unitMax = m_param.uMCastMax;
  m_units = new (std::nothrow) MV_MCAST[m_unitMax]();
  if (m_units == nullptr) return 4;
  for (uint32_t i = 0; i < m_unitMax; ++i) {
    mvCheckWordRenew(&m_units[i].check);
    m_units[i].timeout = MV_MCAST_NO_TIMEOUT;
    mvListAppend(&m_unitFree, &m_units[i].link);
  }

  m_waiterMax = m_param.uMCastMax;
  m_waiters = new (std::nothrow) MV_WAITER[m_waiterMax]();
  if (m_waiters == nullptr) return 5;
  for (uint32_t i = 0; i < m_waiterMax; ++i) {
    mvCheckWordRenew(&m_waiters[i].check);
    mvListAppend(&m_waiterFree, &m_waiters[i].link);
  }
  return 0;
}

// Users go before what they use: first the dispatch thread, then the sockets, the classes, the
// extensions and at last the tables. Attached modules stay in their slots and are only marked as
// not started.
void CMVNode::Clean() {
  mvLogOut(1, "Node: clean, begin");
  m_init.store(0);
  if (m_thread) {
    // The event wakes a parked thread so that it can see the cleared m_init; without it Wait could
    // block for good.
    m_evDisp.Set();
    m_thread->Wait();
    m_thread.reset();
    mvLogOut(3, "Node: clean, Disp thread stop");
  }
  m_sockets->Clean();
  mvLogOut(3, "Node: clean, Socket clean");
  for (ClassEntry& e : m_classes) {
    if (e.module != nullptr && e.started != 0) {
      e.module->Clean();
      e.started = 0;
    }
    // Done for each slot, also those without a running timer, so the entry is out of the list
    // before the list is reset.
    mvListRemove(&m_classTimers, &e.timerLink);
    e.period = 0;
  }
  mvLogOut(3, "Node: clean, All class clean");
  for (ExtEntry& e : m_exts) {
    if (e.module != nullptr && e.started != 0) {
      e.module->Clean();
      e.started = 0;
    }
  }
  mvLogOut(3, "Node: clean, All extend clean");
  FreeTables();
  mvLogOut(1, "Node: clean, finish");
}

void CMVNode::FreeTables() {
  {
    // Extension modules may post from threads of their own, so these lists are emptied under their
    // lock.
    std::lock_guard<std::mutex> guard(m_extCs);
    for (MV_LIST* l : {&m_extFree, &m_extPosted, &m_extReady, &m_extDone}) FreeList<MV_EXT_EVENT>(l);
  }
  // These links lie inside the array deleted next. The lists are reset, not popped with delete,
  // because the records were not allocated singly.
  mvListInit(&m_extInstFree);
  mvListInit(&m_extInstUsed);
  delete[] m_extInsts;
  m_extInsts = nullptr;
  m_extInstMax = 0;
  mvLogOut(3, "Node: clean, All extend list clean");

  FreeList<MV_HANDLE_RESULT>(&m_resultFree);
  FreeList<MV_HANDLE_RESULT>(&m_resultPending);
  mvLogOut(3, "Node: clean, Free handle result");
  FreeList<MV_NOTIFY_EVENT>(&m_notifyFree);
  FreeList<MV_NOTIFY_EVENT>(&m_notifyPending);
  m_notifyMax = m_notifyCount = 0;
  mvLogOut(3, "Node: clean, Free Notify");
  {
    std::lock_guard<std::mutex> guard(m_handleCs);
    for (MV_LIST* l : {&m_handleFree, &m_handlePending}) {
      while (MV_LIST_NODE* n = mvListPopHead(l)) {
        MV_HANDLE_UNIT* u = mvNodeRecordOf<MV_HANDLE_UNIT>(n, offsetof(MV_HANDLE_UNIT, link));
        // Each unit owns its data buffer, which goes before the unit itself.
        delete[] u->data;
        delete u;
      }
    }
    m_handleMax = m_handleCount = 0;
  }
  mvLogOut(3, "Node: clean, Free Handle");
  mvListInit(&m_waiterFree);
  mvListInit(&m_waiterUsed);
  delete[] m_waiters;
  m_waiters = nullptr;
  m_waiterMax = 0;
  mvLogOut(3, "Node: clean, Free waiter");
  // The target and result arrays belong to the units, so they are freed while the unit array still
  // exists.
  for (uint32_t i = 0; m_units != nullptr && i < m_unitMax; ++i) {
    delete[] m_units[i].targets;
    delete[] m_units[i].results;
  }
  for (MV_LIST* l : {&m_unitFree, &m_unitUsed, &m_unitPending}) mvListInit(l);
  delete[] m_units;
  m_units = nullptr;
  m_unitMax = 0;
  mvLogOut(3, "Node: clean, Free mcastlist");
  // The remote ids are released for each record, used or not, before the object array goes.
  for (uint32_t i = 0; m_objs != nullptr && i < m_objMax; ++i) RidFree(&m_objs[i]);
  for (MV_LIST* l : {&m_objFree, &m_objUsed, &m_objDisp}) mvListInit(l);
  delete[] m_objs;
  m_objs = nullptr;
  m_objMax = 0;
  mvHashFree(&m_hash);
  mvListInit(&m_classTimers);
}

uint32_t CMVNode::SetAddr(const char* text) {
  if (text == nullptr) return 0;
  MV_ADDR addr{};
  uint32_t isName = 0;
  if (mvDomainToAddr(text, 2, &addr, &isName) == 0) return 0;
  // For a domain name the peer class keeps the text and the sockets get the address with its IP
  // zeroed, since one resolved IP does not stand for the name. A literal address must have a
  // nonzero IP, and it clears a name kept earlier.
  if (isName != 0) {
    m_peer.SetAddrText(text);
    addr.ip[0] = addr.ip[1] = addr.ip[2] = addr.ip[3] = 0;
  } else {
    if ((addr.ip[0] | addr.ip[1] | addr.ip[2] | addr.ip[3]) == 0) {
      mvLogOut(0, "mvNode: SetAddr failed, addrress is not a domain and the ip is zero!");
      return 0;
    }
    m_peer.SetAddrText("");
  }
  return m_sockets->SetAddr(&addr);
}

// The text held by the peer class comes first; only if it gives none are the sockets asked for the
// address of the given type.
uint32_t CMVNode::GetAddr(char* buffer, uint32_t size, uint32_t type) {
  if (buffer == nullptr || size == 0) return 0;
  if (m_peer.GetAddrText(buffer, size) != 0) return 1;
  MV_ADDR addr{};
  m_sockets->GetAddr(&addr, type);
  // The size parameter is signed, so a size such as 0xFFFFFFFF would turn into -1 without the
  // limit.
  return mvAddrToStr(&addr, buffer, static_cast<int32_t>(std::min<uint32_t>(size, 0x7FFFFFFF)));
}

// The flag is set before the event, so a thread woken by it finds the work.
void CMVNode::Raise(uint32_t flags) {
  m_work.fetch_or(flags);
  m_evDisp.Set();
}

// Test and clear are one atomic step: with m_work at 5, taking 4 returns true and leaves 1. A flag
// raised after this moment stays for the next round.
bool CMVNode::TakeFlag(uint32_t flag) { return (m_work.fetch_and(~flag) & flag) != 0; }
