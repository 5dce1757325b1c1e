// The node of the engine: its class and extension modules, the object table,
// the dispatch thread with its queues, and multicast units, around the
// embedded session sockets.
//
// Threads: the owner's (the IMVNode operations), the socket timer (TimerTick),
// the socket dispatch thread (SockEvent), extension modules (ExtPost) and the
// node's dispatch thread. Lock order: node lock, then the handle-unit lock or
// the socket lock; the extension lock is taken alone.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "p2p/session/mv_class_group.h"
#include "p2p/session/mv_class_peer.h"
#include "p2p/session/mv_class_proc.h"
#include "p2p/session/mv_inode.h"
#include "p2p/session/mv_node_class_proc.h"
#include "p2p/session/mv_node_records.h"
#include "p2p/session/mv_session_sockets.h"
#include "p2p/transport/mv_hash.h"
#include "p2p/transport/mv_thread.h"
#include "platform/event.h"

// Work flags.
constexpr uint32_t MV_NODE_WORK_DISP = 1;
// Each flag is a bit of its own, so different kinds of work can be pending together in m_work.
// Raising a flag that is already set adds nothing: the flag says that there is work, not how much.
constexpr uint32_t MV_NODE_WORK_TIMER = 2;
constexpr uint32_t MV_NODE_WORK_RESULT = 4;
constexpr uint32_t MV_NODE_WORK_HANDLE = 8;
constexpr uint32_t MV_NODE_WORK_NOTIFY = 16;
constexpr uint32_t MV_NODE_WORK_EXTPOST = 32;
constexpr uint32_t MV_NODE_WORK_EXTDISP = 64;

// The lower limit for the instance table: a uExtInstMax of 10 still gives 64 records, while 200
// gives 200.
constexpr uint32_t MV_NODE_EXT_INSTANCES_MIN = 64;

// One object with two faces: the owner drives it as IMVNode, and the sockets report to it as
// IMVSocketNode. Modules get neither face but call in through m_extProc and m_classProc. Records
// are kept in tables of fixed size allocated by Initialize, and callers name them by uint32_t
// handles instead of pointers.
class CMVNode final : public IMVNode, public IMVSocketNode {
 public:
  // With the product socket module.
  CMVNode();
  // With the given sockets (tests join nodes in-process).
  explicit CMVNode(std::unique_ptr<ISessionSockets> sockets);
  // Runs Clean itself, so a node may be destroyed without an earlier Clean.
  ~CMVNode() override;
  // The sockets, the two proc members and the dispatch thread hold the address of this node, and
  // the tables are raw arrays that it deletes, so a copy would break both.
  CMVNode(const CMVNode&) = delete;
  CMVNode& operator=(const CMVNode&) = delete;

  // IMVNode
  uint32_t DrivRequest(uint32_t type, void* args) override;
  // Modules have to be attached before Initialize, which is what starts them. The node keeps the
  // bare pointer, so the module must live until the node has been cleaned.
  uint32_t AttachExt(IMVExt* module, uint32_t index, uint32_t param) override;
  uint32_t LinkExt(uint32_t a, uint32_t b) override;
  // count is passed to the module's Initialize and must be 1 to 65534.
  uint32_t AttachClass(IMVClass* module, uint32_t index, uint32_t count) override;
  // Passed straight to the sockets; the node keeps no list of its own.
  uint32_t SetRelayList(const MV_RELAY_ITEM* items, uint32_t count) override;
  // Gives 1 in any state, so it does not tell whether Initialize has succeeded.
  uint32_t Probe() override { return 1; }
  // Gives 1 once the dispatch thread runs. On 0 everything started so far has been cleaned again.
  uint32_t Initialize(uint64_t context, IMVNodeProc* proc, const MV_NODE_PARAM* param) override;
  void Clean() override;
  // Acts on the sockets alone; the modules, tables and dispatch thread stay as they are.
  uint32_t SocketClean() override;
  uint32_t SetAddr(const char* text) override;
  uint32_t GetAddr(char* buffer, uint32_t size, uint32_t type) override;
  uint32_t AddObject(const char* name, uint32_t cls, uint32_t group, uint32_t flags) override;
  void DeleteObject(uint32_t handle) override;
  uint32_t NextObject(uint32_t handle, uint32_t cls) override;
  uint32_t FindObject(const char* name) override;
  uint32_t GetObjectName(uint32_t handle, char* buffer, uint32_t size) override;
  uint32_t GetObjectClass(uint32_t handle, uint32_t* out) override;
  uint32_t GetObjectPrivate(uint32_t handle, uint32_t* out) override;
  uint32_t SetObjectGroup(uint32_t handle, uint32_t group) override;
  uint32_t GetObjectGroup(uint32_t handle, uint32_t* out) override;
  uint32_t SyncObject(uint32_t handle, uint32_t peer, uint32_t mode) override;
  uint32_t ObjectRequest(uint32_t handle, uint32_t method, const void* data, uint32_t size,
                         uint32_t param) override;
  uint32_t ObjectReply(uint32_t handle, uint32_t error, const void* data, uint32_t size, uint32_t reply) override;
  // Deletes the node, so it must come from new, as with mvNodeCreate, and the pointer is dead
  // afterwards.
  void Release() override;

  // IMVSocketNode
  void TimerTick(uint32_t tick) override;
  uint32_t SockEvent(uint32_t code, uint32_t prio, uint32_t method, uint32_t v1, uint32_t v2,
                     uint32_t v3) override;

  // Object table; callers hold the node lock (class-proc forms).
  uint32_t ObjAdd(const char* name, uint32_t cls, uint32_t group, uint32_t flags, IMVNodeProc* handler);
  void ObjDelete(uint32_t handle);
  uint32_t ObjFind(const char* name);
  uint32_t ObjName(uint32_t handle, char* buffer, uint32_t size);
  uint32_t ObjSync(uint32_t handle, uint32_t peer, uint32_t mode);
  uint32_t ObjRequest(uint32_t handle, uint32_t method, const void* data, uint32_t size, uint32_t param);
  uint32_t ObjAnswer(uint32_t handle, uint32_t error, const void* data, uint32_t size, uint32_t reply);
  uint32_t ObjectSynced(uint32_t handle, uint32_t peer, uint32_t* out);
  uint32_t GetObjectInfo(uint32_t handle, uint32_t* cls, uint32_t* group, uint32_t* priv, uint32_t* firstUnit);
  uint32_t SetObjectField(uint32_t handle, uint32_t index, uint32_t value);
  uint32_t GetObjectField(uint32_t handle, uint32_t index, uint32_t* out);

  // Direct functions for the peer and group classes (under the node lock).
  uint32_t ObjectOfRecord(const void* p) const;
  uint32_t ObjectOfMember(const MV_LIST_NODE* link) const;
  uint32_t RecordInTable(const void* p) const;
  uint32_t ObjRename(uint32_t handle, const char* name);
  // Stores id as the object's remote id at peer and queues notify code 2.
  uint32_t RemoteIdSet(uint32_t handle, uint32_t id, uint32_t peer);
  // The object's remote id at peer; 0 when none.
  uint32_t RemoteIdGet(uint32_t handle, uint32_t peer);
  uint32_t RemoteIdDrop(uint32_t peer, uint32_t id);
  void ObjForget(MV_NODE_OBJECT* rec);
  uint32_t ObjNotifyGroup(MV_NODE_OBJECT* rec, uint32_t p1);
  // This call and the next share PeerState: here the state changes with the last argument 0, while
  // a dropped peer is passed as offline with a last argument of 1.
  uint32_t GroupPeerOnline(uint32_t peer, uint32_t online) { return m_group.PeerState(peer, online, 0); }
  uint32_t GroupPeerDropped(uint32_t peer) { return m_group.PeerState(peer, 0, 1); }
  void NameHashInsert(MV_HASH* table, MV_LIST_NODE* node, const char* name);
  void NameHashRemove(MV_HASH* table, MV_LIST_NODE* node, const char* name);

  // Dispatch (class-proc forms; callers hold the node lock unless said).
  uint32_t TickCount() const { return m_ticks.load(); }
  // Reads one atomic value, so this form and TickCount need no lock.
  uint32_t TickValue() const { return m_lastTick.load(); }
  uint32_t SetClassTimer(uint32_t cls, uint32_t seconds);
  uint32_t SetDispFlags(uint32_t handle, uint32_t flags);
  uint32_t ObjExtRequest(uint32_t handle, uint32_t method, const void* data, uint32_t size, uint32_t reply,
                         uint32_t param, uint32_t textMode);
  uint32_t ObjReply(uint32_t handle, uint32_t error, const void* data, uint32_t size, uint32_t reply,
                    uint32_t textMode);
  uint32_t ObjNotify(uint32_t handle, uint32_t code, uint32_t p1, uint32_t p2);
  uint32_t WaiterAlloc(uint32_t handle, uint32_t timeoutSec, uint32_t a, uint32_t b);
  uint32_t WaiterTake(uint32_t waiter, uint32_t* a, uint32_t* b);
  // The waiter's object and values, leaving it in place; 0 when not pending.
  uint32_t WaiterPeek(uint32_t waiter, uint32_t* a, uint32_t* b);
  // Any thread.
  uint32_t ExtPost(uint32_t instance, uint32_t a, uint32_t b, uint32_t c);
  // Instances come from the fixed table of m_extInstMax records, so they can run out;
  // ExtInstanceFree is the counterpart that gives one back.
  uint32_t ExtInstanceNew(uint32_t ext, uintptr_t a, uintptr_t b, uint32_t value, uint32_t instValue,
                          uint32_t cls);
  void ExtInstanceFree(uint32_t instance, uint32_t value);
  uintptr_t ExtInstanceCall(uint32_t instance, uint32_t which, uintptr_t a, uintptr_t b, uintptr_t c);

  // Peers and groups (class-proc forms).
  uint32_t PeerCount() const { return m_peer.PeerCount(); }
  // Answered by the peer class, as is PeerCount; the node keeps no copy of either value.
  uint32_t SelfObject() const { return m_peer.SelfObject(); }
  uint32_t PeerStatus(uint32_t handle);
  uint32_t PeerAddr(uint32_t handle, MV_ADDR* out);
  uint32_t PeerStamp(uint32_t handle, uint32_t value);
  int32_t PeerSend(uint32_t handle, uint32_t* prio, uint32_t remoteObject, uint16_t method, uint16_t sub,
                   uint32_t value, uint32_t* room, const void* data, uint32_t size, uint32_t local);
  int32_t PeerReceive(uint32_t peer, uint32_t* prio, uint32_t* object, uint32_t* method, uint32_t* sub,
                      uint32_t* value, uint32_t* room, void* buffer, uint32_t size, uint32_t local);
  int32_t PeerSendRemain(uint32_t handle, uint32_t prio);
  int32_t PeerRecvRemain(uint32_t handle, uint32_t prio);
  uint32_t PeerDigestMake(uint32_t peer, const void* data, uint32_t size, void* out, uint32_t* outSize);
  uint32_t PeerDigestCheck(uint32_t peer, const void* data, uint32_t size, const void* expected,
                           uint32_t expectedSize);
  uint32_t GroupMemberPeers(uint32_t handle, uint32_t* handles, uint32_t* count);
  uint32_t GroupNeighbours(uint32_t handle, uint32_t* handles, uint32_t* count);
  uint32_t GroupInWindow(uint32_t handle, uint32_t peer, uint32_t size);
  uint32_t GroupPeer(uint32_t handle);

  // Multicast units (class-proc forms).
  uint32_t MCastAlloc(uint32_t owner, uint16_t method, uint8_t prio, const uint32_t* targets, uint32_t count,
                      uint8_t mode, uint32_t timeoutSec, uint32_t value);
  void MCastFree(uint32_t unit);
  uint32_t MCastSend(uint32_t unit, uint16_t sub, const void* data, uint32_t size, uint32_t single,
                     uint32_t flags);
  uint32_t MCastRetarget(uint32_t unit, const uint32_t* targets, uint32_t count, uint32_t mode);
  void MCastReset(uint32_t unit, uint32_t zero);
  uint32_t MCastNext(uint32_t unit, uint32_t direction);
  uint32_t MCastGetPeer(uint32_t unit, uint32_t* handles, uint32_t* count);
  uint32_t MCastGetResult(uint32_t unit, uint32_t* handles, MV_MCAST_RESULT* results, uint32_t* count,
                          uint32_t mode);
  uint32_t MCastGetInfo(uint32_t unit, uint32_t* owner, uint32_t* method, uint32_t* ownerPriv, uint32_t* value);
  uint32_t MCastFreeAll(uint32_t handle);

  // Inspection and test seams.
  IMVClassProc* ClassProc() { return &m_classProc; }
  IMVExtProc* ExtProc() { return &m_extProc; }
  CMVClassPeer& Peer() { return m_peer; }
  CMVClassGroup& Group() { return m_group; }
  // The sockets belong to the node, so the reference must not be used after the node is gone.
  ISessionSockets& Sockets() { return *m_sockets; }
  // The lock is recursive, so a thread that already holds it may call functions that take it
  // again, such as NotifyEvents.
  std::recursive_mutex& Lock() { return m_cs; }
  const MV_NODE_PARAM& Param() const { return m_param; }
  // Turns true shortly before the dispatch thread is started and false as the first step of Clean,
  // so it can be false while tables still exist.
  bool Initialized() const { return m_init.load() != 0; }
  // The size of the table after the lower limit was applied, not the number in use; 0 before
  // Initialize and after Clean.
  uint32_t ExtInstanceCount() const { return m_extInstMax; }
  // A snapshot only: other threads may raise or take flags before the caller looks at it.
  uint32_t WorkFlags() const { return m_work.load(); }
  uint32_t Seconds() const { return m_seconds.load(); }
  // Handle units and notify events in existence (free and queued).
  uint32_t HandleUnits() {
    // The handle-unit count has its own lock, whereas the notify count below is kept under the
    // node lock.
    std::lock_guard<std::mutex> guard(m_handleCs);
    return m_handleCount;
  }
  uint32_t NotifyEvents() {
    std::lock_guard<std::recursive_mutex> guard(m_cs);
    return m_notifyCount;
  }
  // Waits until no work flag is raised and the dispatch thread is parked.
  // False on time-out.
  bool WaitIdle(uint32_t timeoutMs);

 private:
  friend class CMVNodeThread;
  // The dispatch thread. Its whole run is one call of DispProc, so the thread ends when that
  // function returns.
  class CMVNodeThread final : public CMVThread {
   public:
    explicit CMVNodeThread(CMVNode* node) : m_node(node) {}
    // Waits here and not in the base class, because by then the Run override and m_node would
    // already be gone while the thread might still need them.
    ~CMVNodeThread() override { Wait(); }

   protected:
    void Run() override { m_node->DispProc(); }

   private:
    // Not owned. Clean joins and deletes the thread, so the node outlives it.
    CMVNode* m_node;
  };
  // A slot with a null module is free. started is 1 only between a successful Initialize of the
  // module and its Clean, so a module that failed to start is not cleaned.
  struct ExtEntry {
    IMVExt* module = nullptr;
    // The value given to AttachExt, kept until Initialize hands it to the module.
    uint16_t param = 0;
    uint16_t started = 0;
  };
  // The entry is itself a node of the timer list, so it must stay at its address while its timer
  // is set; the fixed array m_classes provides that.
  struct ClassEntry {
    MV_LIST_NODE timerLink{};
    IMVClass* module = nullptr;
    // Back at 0 after AttachClass and after Clean, so no timer setting survives a restart.
    uint32_t period = 0;
    uint32_t counter = 0;
    // For the two built-in classes this is uPeerMax or uGroupMax; for others it is the count given
    // to AttachClass.
    uint16_t count = 0;
    uint16_t started = 0;
  };

  // Cleans up, logs the line unless it is null, and returns 0 in every case.
  uint32_t Fail(const char* line);
  uint32_t AllocTables();
  // Takes no node lock, so the dispatch thread, the sockets and the modules have to be stopped
  // before the call.
  void FreeTables();
  bool Running() const { return m_init.load() != 0; }
  void Raise(uint32_t flags);
  bool TakeFlag(uint32_t flag);

  // Objects.
  MV_NODE_OBJECT* ObjOf(uint32_t handle);
  IMVClass* ClassOf(const MV_NODE_OBJECT* rec);
  uint32_t HandleOf(const MV_NODE_OBJECT* rec) const;
  MV_NODE_OBJECT* ObjAt(MV_LIST_NODE* link, size_t offset) const;
  uint32_t RidAlloc(MV_NODE_OBJECT* rec, uint32_t flags);
  // FreeTables calls this for every record in the table, so it has to accept an object that has no
  // remote ids.
  void RidFree(MV_NODE_OBJECT* rec);
  uint32_t RidStore(MV_NODE_OBJECT* rec, uint32_t peer, uint32_t id);
  uint32_t RidRead(const MV_NODE_OBJECT* rec, uint32_t peer);
  uint32_t PeerPriv(uint32_t peer);
  void ObjRecordFree(MV_NODE_OBJECT* rec);
  uint32_t ObjGroupAttach(MV_NODE_OBJECT* rec, uint32_t group);
  void ObjGroupDetach(MV_NODE_OBJECT* rec);
  bool SyncedWith(const MV_NODE_OBJECT* rec, uint32_t peer);

  // Dispatch.
  void DispProc();
  void DispResult();
  void DispExtEvent();
  uint32_t DispObject();
  void DispTimer();
  void WaiterTimeout();
  void DispNotify();
  void DispExtPost();
  void DispHandle();
  void SetIdle(bool idle);
  MV_HANDLE_UNIT* HandleUnitAlloc();
  void HandleUnitFree(MV_HANDLE_UNIT* unit);
  int32_t HandleUnitQueue(uint32_t kind, uint32_t handle, uint32_t word, const void* data, uint32_t size,
                           uint32_t reply, uint32_t param, uint32_t textMode);
  void HandleResultQueue(uint32_t object, uint32_t result, uint32_t reply);
  MV_EXT_INSTANCE* ExtInstanceOf(uint32_t handle);
  uint32_t DataReceive(uint32_t prio, uint32_t method, uint32_t object, uint32_t value, uint32_t owner);

  // Multicast.
  MV_MCAST* UnitOf(uint32_t unit);
  uint32_t UnitHandle(const MV_MCAST* u) const;
  uint32_t UnitResolve(MV_MCAST* u, uint32_t owner, const uint32_t* targets, uint32_t count, uint8_t* mode);
  uint32_t UnitFitResults(MV_MCAST* u);
  uint32_t UnitSetTargets(MV_MCAST* u, const uint32_t* targets, uint32_t count);
  void UnitRelease(MV_MCAST* u);
  uint32_t MCastSent(uint32_t method, uint32_t bytes, uint32_t unit, uint32_t owner);
  uint32_t SockDelete(uint32_t unit);
  void MCastTimeout();

  // Model.
  CMVStr m_name;
  // Starts as the defaults, and Initialize merges the caller's parameters into it in place.
  MV_NODE_PARAM m_param;
  // Not interpreted here; it is passed unchanged to the Initialize of each module.
  uint64_t m_context = 0;
  // Set by Initialize and not owned; null before that.
  IMVNodeProc* m_owner = nullptr;
  // Atomic because threads test it without the node lock. Clearing it is also how Clean tells the
  // dispatch thread to stop.
  std::atomic<uint32_t> m_init{0};
  // Has to stay above m_peer, which keeps a bare pointer to the sockets. Members are built in this
  // order and destroyed in reverse, so the sockets exist for the whole life of the peer class.
  std::unique_ptr<ISessionSockets> m_sockets;
  CMVNodeExtProc m_extProc{this};
  // Also has to stay above the two classes, which receive its address in their constructors.
  CMVNodeClassProc m_classProc{this};
  CMVClassPeer m_peer;
  CMVClassGroup m_group;
  // The array index is the module index used by AttachExt and LinkExt.
  ExtEntry m_exts[MV_NODE_MODULES];
  std::mutex m_extCs;
  // Guarded by m_extCs. The events are allocated one by one and deleted singly when the tables are
  // freed.
  MV_LIST m_extFree{}, m_extPosted{}, m_extReady{}, m_extDone{};
  // One array of m_extInstMax records. The free and used lists below link records inside it, so a
  // record moves between lists but is never deleted alone.
  MV_EXT_INSTANCE* m_extInsts = nullptr;
  uint32_t m_extInstMax = 0;
  MV_LIST m_extInstFree{}, m_extInstUsed{};
  ClassEntry m_classes[MV_NODE_MODULES];
  // Links the timerLink of entries in m_classes.
  MV_LIST m_classTimers{};
  // Atomic so that the getters can read them from other threads without the node lock.
  std::atomic<uint32_t> m_ticks{0}, m_steps{0}, m_seconds{0}, m_lastTick{0};

  // Objects.
  MV_NODE_OBJECT* m_objs = nullptr;
  uint32_t m_objMax = 0;
  // Finds objects by name; allocated for m_objMax entries.
  MV_HASH m_hash{};
  // AllocTables puts each object record into the free list first.
  MV_LIST m_objFree{}, m_objUsed{}, m_objDisp{};

  // Queues.
  MV_LIST m_notifyFree{}, m_notifyPending{};
  // The count covers free and queued events together, so it measures what has been allocated and
  // not how many are waiting.
  uint32_t m_notifyCount = 0, m_notifyMax = 0;
  MV_MCAST* m_units = nullptr;
  uint32_t m_unitMax = 0;
  // As with the objects, these lists link records of one array. Each unit also owns its targets
  // and results arrays.
  MV_LIST m_unitFree{}, m_unitUsed{}, m_unitPending{};
  std::vector<uint32_t> m_scratch;  // target lists and due units, reused
  // Guards the two handle lists and the two numbers after them.
  std::mutex m_handleCs;
  // Unlike objects and multicast units, handle units are allocated singly, each with a data buffer
  // of its own.
  MV_LIST m_handleFree{}, m_handlePending{};
  uint32_t m_handleCount = 0, m_handleMax = 0;
  // Not covered by m_handleCs: FreeTables empties these lists before it takes that lock.
  MV_LIST m_resultFree{}, m_resultPending{};
  MV_WAITER* m_waiters = nullptr;
  // Sized by uMCastMax, so there are as many waiters as multicast units.
  uint32_t m_waiterMax = 0;
  MV_LIST m_waiterFree{}, m_waiterUsed{};

  // Thread.
  std::unique_ptr<CMVNodeThread> m_thread;
  std::recursive_mutex m_cs;
  // Changed only by atomic operations, so Raise works from any thread without the node lock.
  std::atomic<uint32_t> m_work{0};
  // Set after new work has been flagged and also by Clean without any flag, so a wake-up does not
  // prove that there is work.
  brisca::Event m_evDisp;
  // A std::condition_variable waits only with a plain std::mutex, and m_cs is recursive, so
  // waiting for idle needs this separate lock.
  std::mutex m_idleLock;
  std::condition_variable m_idleCv;
  bool m_dispBusy = false;
};
