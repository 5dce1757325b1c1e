// The socket module of one node: reliable, ordered session sockets to peer
// addresses, four priorities each, driven by a dispatch thread and a 50 ms
// timer; events go to the node through IMVSocketNode, always from the
// dispatch thread and never inside the socket lock.
//
// Boundary with the socket process (mv_socket_proc.h):
// - the module is the process's IMVSocketOwner and reaches it through
//   IMVSessionProc (mv_socket_port.h): the default constructor embeds a real
//   CMVSocketProc (Proc() gives it to tests for SetDriver), the other takes a
//   fake;
// - PeerSocket(addr) of the port is PeerSearch(addr)->uSock under the
//   process lock;
// - the socket record is the nested CMVSocket::MV_SOCKET;
// - SetRelayList resolves with mvDomainToAddr (mv_sock_lib.h).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "p2p/transport/mv_addr.h"
#include "p2p/transport/mv_buf.h"
#include "p2p/transport/mv_list.h"
#include "p2p/transport/mv_socket_block.h"
#include "p2p/transport/mv_socket_lock.h"
#include "p2p/transport/mv_socket_port.h"
#include "p2p/transport/mv_socket_proc.h"
#include "p2p/transport/mv_string.h"
#include "p2p/transport/mv_thread.h"
#include "p2p/transport/mv_timer.h"

constexpr uint32_t MV_SOCK_PRIOS = 4;

// Module parameters; zero fields keep the defaults (see CMVSocket::SetParam).
struct MV_SOCK_PARAM {
  uint16_t usSockCount;          // [32]
  uint16_t usNewCount;           // [4]
  uint16_t usBufBudget;          // [4096], kept only
  uint16_t usSendRing[MV_SOCK_PRIOS];  // [16] blocks
  uint16_t usRecvRing[MV_SOCK_PRIOS];  // [16] blocks
  uint16_t usTryLimit[6];        // [0] = the socket process's defaults
  uint16_t usMinSendWnd;         // [1]
  uint16_t usServer;             // [0]
  uint32_t ulDrivParam;          // [0]
};
static_assert(offsetof(MV_SOCK_PARAM, usNewCount) == 2);
static_assert(offsetof(MV_SOCK_PARAM, usBufBudget) == 4);
static_assert(offsetof(MV_SOCK_PARAM, usSendRing) == 6);
static_assert(offsetof(MV_SOCK_PARAM, usRecvRing) == 14);
static_assert(offsetof(MV_SOCK_PARAM, usTryLimit) == 22);
static_assert(offsetof(MV_SOCK_PARAM, usMinSendWnd) == 34);
static_assert(offsetof(MV_SOCK_PARAM, usServer) == 36);
static_assert(offsetof(MV_SOCK_PARAM, ulDrivParam) == 40);
static_assert(sizeof(MV_SOCK_PARAM) == 44);

// Request block of Send and Receive.
struct MV_SOCK_IO {
  uint32_t uTag;
  uint32_t ulObject;
  uint16_t uMethod;
  uint16_t usSub;
  uint32_t uPrio;
  uint32_t uValue;
  uint32_t uSize;
  uint8_t* pData;
  uint32_t uRemain;
};
static_assert(offsetof(MV_SOCK_IO, ulObject) == 4);
static_assert(offsetof(MV_SOCK_IO, uMethod) == 8);
static_assert(offsetof(MV_SOCK_IO, usSub) == 10);
static_assert(offsetof(MV_SOCK_IO, uPrio) == 12);
static_assert(offsetof(MV_SOCK_IO, uValue) == 16);
static_assert(offsetof(MV_SOCK_IO, uSize) == 20);
static_assert(offsetof(MV_SOCK_IO, pData) == 24);
static_assert(offsetof(MV_SOCK_IO, uRemain) == 32);
static_assert(sizeof(MV_SOCK_IO) == 40);

// Send flags.
constexpr uint32_t MV_SOCK_SEND_FLAG0 = 0x1;   // carried as block flag 0x08
constexpr uint32_t MV_SOCK_SEND_STREAM = 0x2;  // the message may be queued in part
constexpr uint32_t MV_SOCK_SEND_FLAG3 = 0x8;   // carried as block flag 0x10

// Event codes.
constexpr uint32_t MV_SOCK_EVENT_CLOSE = 0;
constexpr uint32_t MV_SOCK_EVENT_REQUEST = 1;
constexpr uint32_t MV_SOCK_EVENT_CONNECT = 2;
constexpr uint32_t MV_SOCK_EVENT_SENT = 3;
constexpr uint32_t MV_SOCK_EVENT_RECEIVE = 4;
constexpr uint32_t MV_SOCK_EVENT_DISCARD = 5;

constexpr uint32_t MV_SOCK_CLOSE_TIMEOUT = 1;  // handshake or transfer gave up (or a protocol error)
constexpr uint32_t MV_SOCK_CLOSE_ADDR = 2;     // own address changed: every session
constexpr uint32_t MV_SOCK_ALL = 0xFFFFFF;     // socket index of a close for all sessions

// Results.
constexpr int32_t MV_SOCK_ERR_ADD = -1;
constexpr int32_t MV_SOCK_ERR_METHOD = -2;
constexpr int32_t MV_SOCK_ERR_OBJECT = -3;
constexpr int32_t MV_SOCK_ERR_SOCKET = -4;
constexpr int32_t MV_SOCK_ERR_STOPPED = -5;
constexpr int32_t MV_SOCK_ERR_BUFFER = -6;

// The node as the module sees it.
class IMVSocketNode {
 public:
  // Every timer call, on the timer thread, with GetTickCount.
  virtual void TimerTick(uint32_t tick) = 0;
  // One socket event (codes above); non-zero when the node took it.
  virtual uint32_t SockEvent(uint32_t code, uint32_t prio, uint32_t method, uint32_t value1, uint32_t value2,
                             uint32_t value3) = 0;

 protected:
  ~IMVSocketNode() = default;
};

// Timing constants in 50 ms ticks; tests shrink them. tickMs 0 registers no
// timer: the test calls TimerProc itself.
struct MVSocketTiming {
  uint32_t tickMs = 50;
  uint32_t giveUpClient = 360;  // 18 s
  uint32_t giveUpServer = 100;  // 5 s
  uint32_t initEvery = 10;      // InitQuery repeat
  uint32_t delayAckEvery = 5;
  uint32_t lossEvery = 10;
  uint32_t dataEvery = 10;
  uint32_t pathCheckIdle = 10;  // idle ticks between path checks
  uint32_t sameLossTicks = 30;  // a repeated ACK_Loss restarts the loss timer after this many data ticks
};

// Relay list entry of SetRelayList.
struct MV_RELAY_ITEM {
  uint32_t uType;
  uint32_t uLoad;
  char szAddr[128];
};
static_assert(offsetof(MV_RELAY_ITEM, uLoad) == 4);
static_assert(offsetof(MV_RELAY_ITEM, szAddr) == 8);
static_assert(sizeof(MV_RELAY_ITEM) == 136);

struct MV_SOCK_NEW;
struct MV_SOCK_EVENT;
struct MV_SOCK_CLOSE;
struct MV_SOCK_PACKET;
struct MV_SEND_WND;

class CMVSocket final : public IMVSocketOwner {
 public:
  struct MV_SOCKET;  // the socket record (mv_socket_session.h)

  // With the real socket process.
  CMVSocket();
  // With the given one (tests).
  explicit CMVSocket(std::unique_ptr<IMVSessionProc> proc);
  ~CMVSocket();
  CMVSocket(const CMVSocket&) = delete;
  CMVSocket& operator=(const CMVSocket&) = delete;

  void SetNode(IMVSocketNode* node) { m_node = node; }
  void SetParam(const MV_SOCK_PARAM* param);
  MVSocketTiming timing;

  uint32_t Initialize();
  void Clean();
  uint32_t CleanAll();

  int32_t Add(MV_ADDR* addr, uint32_t newHandle, uint32_t owner);
  int32_t Send(uint32_t uSock, MV_SOCK_IO* io, uint32_t flags);
  int32_t Receive(uint32_t uSock, MV_SOCK_IO* io);
  void Delete(uint32_t uSock);
  int32_t SendRemain(uint32_t uSock, uint32_t prio);
  int32_t ReceiveRemain(uint32_t uSock, uint32_t prio);
  // The object and method of the next whole message at prio, left in place:
  // its size, 0 when none is ready, or a negative code.
  int32_t ReceiveHead(uint32_t uSock, uint32_t prio, uint32_t* object, uint32_t* method);
  uint32_t GetPeerName(uint32_t uSock, char* out, uint32_t size);
  uint32_t GetPeerAddrInfo(uint32_t uSock, uint32_t* through, MV_ADDR* main, MV_ADDR* local, MV_ADDR* remote,
                           MV_ADDR* target, MV_ADDR* extra);
  uint32_t SetSelfName(const char* name);
  uint32_t SetPeer(uint32_t uSock, uint32_t owner);
  uint32_t SetPeerAddr(uint32_t uSock, const MV_ADDR* target);
  uint32_t SetSvrAddr(const MV_ADDR* addr);
  uint32_t SetAddr(const MV_ADDR* addr);
  uint32_t GetAddr(MV_ADDR* out, uint32_t kind);
  uint32_t SetRelayList(const MV_RELAY_ITEM* items, uint32_t count);
  uint32_t DrivRequest(uint32_t type, void* args);

  // IMVSocketOwner (the socket process, outside its lock).
  void RecvSwitch(const MV_ADDR* from, MV_BUF* packet, uint32_t sockHandle) override;
  void SockEventConnect(uint32_t sockHandle, uint32_t action) override;
  void SockEventAddrChange() override;
  void RecvPassBegin() override;
  void RecvPassEnd() override;

  // The 50 ms tick (the timer service, or a test when timing.tickMs is 0).
  void TimerProc();

  // The embedded socket process; null with a fake one.
  CMVSocketProc* Proc() { return m_proc->Real(); }
  bool Running() const { return m_running.load() != 0; }
  // Blocks taken from the pool and not given back (tests).
  uint32_t BlocksInUse();
  // Waits until no work is flagged and the dispatch thread is parked with
  // every event handed over (tests). False on time-out.
  bool WaitQuiet(uint32_t timeoutMs);

 private:
  class Timer final : public IMVTimerProc {
   public:
    explicit Timer(CMVSocket* owner) : m_owner(owner) {}
    uint32_t TimerProc(uint32_t, uint32_t) override {
      m_owner->TimerProc();
      return 0;
    }

   private:
    CMVSocket* m_owner;
  };
  class Disp final : public CMVThread {
   public:
    explicit Disp(CMVSocket* owner) : m_owner(owner) {}
    ~Disp() override { Wait(); }

   protected:
    void Run() override { m_owner->DispProc(); }

   private:
    CMVSocket* m_owner;
  };

  // Module (mv_socket.cpp).
  void DispProc();
  void DispPass(std::vector<MV_SOCK_EVENT*>* out);
  void EventDrain(std::vector<MV_SOCK_EVENT*>* events);
  MV_SOCK_EVENT* EventPost(uint32_t code, uint32_t prio, uint32_t method, uint32_t v1, uint32_t v2, uint32_t v3,
                           uint32_t sock);
  uint32_t EventsFree() const { return m_eventsFree; }
  void DiscardPost(uint32_t tag, uint32_t sock);
  void CloseNotice(uint32_t sock, uint32_t reason);
  void Wake();
  void SetDispEvent();
  void SockFlagSet(MV_SOCKET* s, uint32_t flag, uint32_t prio);
  MV_SOCKET* SockOf(uint32_t uSock);
  MV_SOCKET* SockOfHandle(uint32_t handle);
  uint32_t SockHandle(const MV_SOCKET* s) const;
  MV_SOCKET* SockAlloc(const MV_ADDR* addr);
  bool SockFree(MV_SOCKET* s);
  void SockRestart(MV_SOCKET* s);
  void SockRelease(MV_SOCKET* s);
  MV_SOCK_NEW* NewOf(uint32_t handle);
  void NewAlloc(const MV_ADDR* addr, uint32_t kind, uint32_t cookie);
  void NewFree(MV_SOCK_NEW* entry);
  void ReleaseTables();

  // Protocol (mv_socket_session.cpp).
  void RecvInitQ(const MV_ADDR* from, const MV_SOCK_PACKET* pkt, MV_SOCKET* s);
  void RecvInitR(const MV_SOCK_PACKET* pkt, MV_SOCKET* s);
  void RecvData(const MV_ADDR* from, const MV_SOCK_PACKET* pkt, MV_BUF* packet, MV_SOCKET* s);
  void RecvAck(const MV_SOCK_PACKET* pkt, MV_SOCKET* s);
  bool DispInitReply(MV_SOCKET* s);
  bool DispInitStart(MV_SOCKET* s);
  bool DispInitQuery(MV_SOCKET* s);
  bool DispRecvAck(MV_SOCKET* s);
  bool DispRecvData(MV_SOCKET* s);
  bool SendLoss(MV_SOCKET* s);
  bool SendPump(MV_SOCKET* s);
  bool DispReadData(MV_SOCKET* s);
  bool DispDrop(MV_SOCKET* s);
  void DispTimer(MV_SOCKET* s);
  int32_t SendInit(MV_SOCKET* s, uint32_t action);
  int32_t SendAck(MV_SOCKET* s, uint32_t prio, uint32_t type);
  int32_t SendAckNow(MV_SOCKET* s, uint32_t prio);
  int32_t SendData(MV_SOCKET* s, uint32_t prio, uint32_t pos, bool ackWanted);
  void SendReset(MV_SOCKET* s, uint32_t prio);
  void RecvReset(MV_SOCKET* s, uint32_t prio);
  void SendWork(MV_SOCKET* s);
  void ProtocolError(MV_SOCKET* s, uint32_t prio);
  void LossEnd(MV_SOCKET* s, uint32_t prio);
  void SendResume(MV_SOCKET* s);
  uint16_t SendOpen(const MV_SEND_WND* sw) const;
  uint32_t ReceiveCheck(MV_SOCKET* s, uint32_t prio, uint32_t* blocks);
  int32_t ReceiveTake(MV_SOCKET* s, uint32_t prio, MV_SOCK_IO* io, bool copy);
  void ReceiveDrop(uint32_t uSock, uint32_t prio, uint32_t method, uint32_t object);
  void TimerStart(MV_SOCKET* s, uint32_t prio, uint32_t flag);
  void TimerFlagClear(MV_SOCKET* s, uint32_t prio, uint32_t flag);
  void TimersStop(MV_SOCKET* s);
  uint32_t GiveUp() const;

  std::unique_ptr<IMVSessionProc> m_proc;
  IMVSocketNode* m_node = nullptr;
  std::atomic<uint32_t> m_running{0};

  // Parameters.
  uint16_t m_sockCount = 32;
  uint16_t m_newCount = 4;
  uint16_t m_bufBudget = 4096;
  uint16_t m_sendRing[MV_SOCK_PRIOS] = {16, 16, 16, 16};
  uint16_t m_recvRing[MV_SOCK_PRIOS] = {16, 16, 16, 16};
  uint16_t m_tryLimit[6] = {};
  uint16_t m_minSendWnd = 1;
  uint16_t m_server = 0;
  uint32_t m_drivParam = 0;

  uint32_t m_giveUpSel = 0;
  uint32_t m_timerId = 0;
  std::atomic<uint32_t> m_lastTick{0};
  Timer m_timer{this};
  CMVStr m_name;
  std::unique_ptr<Disp> m_disp;
  CMVSockLock m_cs;
  std::atomic<uint32_t> m_flags{0};
  CMVDispEvent m_dispEvent;

  std::vector<MV_SOCKET> m_socks;
  static constexpr uint32_t kEventPool = 256;
  static constexpr uint32_t kPassesPerWake = 16;
  std::vector<MV_SOCK_EVENT> m_eventStore;  // sized once at Initialize: the records sit in lists
  MV_LIST m_eventFreeList{};
  MV_LIST m_events{};
  uint32_t m_eventsFree = 0;
  struct Discard {
    uint32_t tag, sock;
  };
  std::deque<Discard> m_discards;  // discard events waiting for a record
  std::list<MV_SOCK_CLOSE> m_closeStore;
  MV_LIST m_closeFreeList{};
  MV_LIST m_closes{};
  MV_LIST m_freeSocks{};
  MV_LIST m_openSocks{};
  MV_LIST m_dispQueue{};
  MV_LIST m_timerList{};
  std::vector<MV_SOCK_NEW> m_news;
  CMVSockBlockPool m_pool;

  // Quiet tracking for WaitQuiet.
  std::mutex m_quietLock;
  std::condition_variable m_quietCv;
  std::atomic<bool> m_dispBusy{false};
  std::atomic<uint32_t> m_quietWaiters{0};
  std::atomic<bool> m_wakePending{false};  // the event is set and the pass has not begun
  // A receive pass of the select thread holds the lock; its packets' wake
  // waits for the end of the pass.
  bool m_inRecvPass = false;
  bool m_recvPassWake = false;
};
