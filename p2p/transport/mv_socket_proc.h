// The socket process of one node's socket module: the drivers by address
// type, the peer entries, the select thread with its loop-back message
// socket, the relay header on session packets and the way each peer is sent
// to.
//
// For the socket module (CMVSocket):
// - it implements IMVSocketOwner (RecvSwitch, SockEventConnect,
//   SockEventAddrChange) and passes itself to the constructor or SetOwner;
// - it fills MV_SOCK_PROC_INIT from its MV_SOCK_PARAM for Initialize;
// - it binds each session socket with PeerAdd(addr, index << 16 | check) and
//   keeps the MV_PEER*, sends with SockSend(peer, packet), releases with
//   PeerFree(peer), and calls Ctrl(peer, MV_SOCK_CTRL_CONNECT) from its timers;
// - tests install drivers with SetDriver before Initialize, so the module
//   should let a test reach its embedded process (e.g. CMVSocketProc& Proc()).
// Lock order: the module's lock, then the process lock. The process calls the
// owner only outside its lock, from the select thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "p2p/transport/mv_addr.h"
#include "p2p/transport/mv_buf.h"
#include "p2p/transport/mv_hash.h"
#include "p2p/transport/mv_list.h"
#include "p2p/transport/mv_socket_driv.h"
#include "p2p/transport/mv_thread.h"

// What the process hands up to its socket module.
class IMVSocketOwner {
 public:
  // A session packet (action below 64) from `from` (the sender's main
  // address, after any relay header). sockHandle is the one bound to the
  // sender's peer entry, 0 when none. The packet is at least 4 bytes; the
  // module checks the rest. Never keeps packet.
  virtual void RecvSwitch(const MV_ADDR* from, MV_BUF* packet, uint32_t sockHandle) = 0;
  // A peer's path became usable (loop-back codes 2 and 3).
  virtual void SockEventConnect(uint32_t sockHandle, uint32_t action) = 0;
  // The own address changed: every session is closed with reason 2.
  virtual void SockEventAddrChange() = 0;
  // The select thread hands one pass of ready sockets to the drivers between
  // these two calls: the owner may hold its lock over the pass and wake its
  // dispatch thread once at the end instead of once per packet.
  virtual void RecvPassBegin() {}
  virtual void RecvPassEnd() {}

 protected:
  ~IMVSocketOwner() = default;
};

// Peer entry: one per remote address a session socket talks to.
struct MV_PEER {
  MV_LIST_NODE link;       // peer list
  MV_LIST_NODE hashLink;   // peer hash
  MV_LIST_NODE pendLink;   // pending-connect list
  uint32_t uSock;          // bound session socket handle
  uint32_t uLastSend;      // second of the last send
  uint32_t uLastRecv;      // second of the last receipt
  uint32_t uPeriodStamp;
  uint32_t uProbeStamp;
  uint32_t uProbeCount;
  uint32_t uRemoteType;    // type the other side chose; 6 none
  uint32_t uHole;          // passed with every send
  MV_ADDR addrMain;        // identity and hash key
  MV_ADDR addrSeen;        // own address as this peer sees it
  MV_ADDR addrDst;         // where packets go
  uint32_t uAddrType;      // current type; 6 not reachable
  uint32_t uAddrTrying;    // 6 none
  uint32_t uTryStamp;
  MV_ADDR addrTarget;      // server or relay the peer is reached through; zero none
};

struct MV_ADDR_TYPE_ENTRY {
  IMVSocketDriv* driver;
  uint32_t uTryLimit;   // seconds; above 3600 never tried
  uint32_t uShare;      // 6 none
  uint32_t uStatus;     // 0 off, 1 being enabled, 2 ready
  MV_ADDR addr;         // own address of the type, as its driver reported it
};

constexpr uint32_t MV_ADDR_STATUS_OFF = 0;
constexpr uint32_t MV_ADDR_STATUS_ENABLING = 1;
constexpr uint32_t MV_ADDR_STATUS_READY = 2;

struct MV_SEL_ENTRY {
  uint32_t uAddrType;
  MV_SOCK_FD hSocket;
  uint32_t uFlags;  // MV_SEL_READ / MV_SEL_WRITE
  uint32_t uParam;
};

struct MV_STRAY {
  MV_LIST_NODE link;
  uint32_t uStamp;
  uint32_t uAddrType;
  MV_ADDR addrMain;  // after unwrapping a relay header
  MV_ADDR addrFrom;  // actual source
};

// A connect record from addrVia named it as addrMain's address on another
// type: packets from addrVia may speak in addrMain's name for a while.
struct MV_TUNNEL_NOTE {
  MV_ADDR addrMain;
  MV_ADDR addrVia;
  uint32_t uStamp;
  uint32_t uUsed;  // 0 free
};

struct MV_RELAY {
  uint32_t uType;
  uint32_t uLoad;
  MV_ADDR addr;
};
static_assert(sizeof(MV_RELAY) == 28);
static_assert(offsetof(MV_RELAY, uLoad) == 4);
static_assert(offsetof(MV_RELAY, addr) == 8);

// Loop-back message (16-byte datagram, host order).
struct MV_SOCK_MSG {
  uint32_t uTarget;  // 0..5 a driver by address type; 6 the process
  uint32_t uCode;
  uint32_t uParam1;
  uint32_t uParam2;
};
static_assert(sizeof(MV_SOCK_MSG) == 16);
static_assert(offsetof(MV_SOCK_MSG, uCode) == 4);
static_assert(offsetof(MV_SOCK_MSG, uParam1) == 8);
static_assert(offsetof(MV_SOCK_MSG, uParam2) == 12);

constexpr uint32_t MV_SOCK_MSG_PROC = 6;            // target: the process
constexpr uint32_t MV_SOCK_MSG_CONNECT_PEER = 0;    // p1 = socket handle
constexpr uint32_t MV_SOCK_MSG_CONNECT_MAIN = 1;
constexpr uint32_t MV_SOCK_MSG_EVENT_CONNECT = 2;   // SockEventConnect(p1, p2)
constexpr uint32_t MV_SOCK_MSG_EVENT_CONNECT_MAIN = 3;
constexpr uint32_t MV_SOCK_MSG_STOP = 65535;

constexpr uint32_t MV_SOCK_CTRL_CONNECT = 0;

constexpr uint32_t MV_SOCK_PROC_SELECT_MAX = 16;  // registered driver sockets
constexpr uint32_t MV_SOCK_PROC_HASH = 256;
constexpr uint32_t MV_SOCK_PROC_STRAY_MAX = 64;
constexpr uint32_t MV_SOCK_PROC_TUNNEL_NOTES = 32;

// Driver slots. The UDP6 and TCP slots start with CMVSocketUDP6 and
// CMVSocketTCP; a slot without a driver never enables and never sends.
constexpr uint32_t MV_DRIV_UDP4 = 0;
constexpr uint32_t MV_DRIV_UDP6 = 1;
constexpr uint32_t MV_DRIV_TCP = 2;
constexpr uint32_t MV_DRIV_SLOTS = 3;

// The module's block for Initialize.
struct MV_SOCK_PROC_INIT {
  uint32_t uTryLimit[MV_ADDR_TYPES];  // 0 keeps the default of the type
  uint32_t uServer;
  uint32_t uSockCount;
  uint32_t uDrivParam;
};

// Timing constants; tests shrink them.
struct MVSocketProcTiming {
  uint32_t secondMs = 1000;        // length of one process tick
  uint32_t strayAgeSec = 3;        // remembered senders older than this are dropped
  uint32_t probeEverySec = 10;     // UDP probe pass
  uint32_t probeBaseSec = 60;      // probe n waits (n + 1) x this
  uint32_t ctrlSilenceSec = 6;     // Ctrl reconnects after this much send without receipt
  uint32_t selectFailSleepMs = 200;
  uint32_t stopAttempts = 8;       // stop messages Clean tries
  uint32_t tunnelNoteSec = 30;     // how long a tunnel named by a record counts
};

class CMVSocketProc;

// The connect state machine's entry points. Every call is made under the
// process lock; implementations may call back into the process's
// connect-machine access below and post loop-back messages.
class IMVSocketConnect {
 public:
  virtual ~IMVSocketConnect() = default;
  // Enables the server's drivers (start and Reset). 1/0.
  virtual uint32_t DrivEnable() = 0;
  // Tries a peer (code-0 message) or, with null, the main connection
  // (code 1). 1 when nothing is left to do, 0 while an attempt runs.
  virtual uint32_t SockConnectTry(MV_PEER* peer) = 0;
  // Every second, for the main connection (null) and each pending peer.
  // 1 when the context is settled.
  virtual uint32_t SockConnectTimer(MV_PEER* peer) = 0;
  // Answers a session packet of an unreachable peer on `type` toward `to`.
  virtual void SockConnectFast(uint32_t type, const MV_ADDR* peerMain, const MV_ADDR* to, uint32_t hole) = 0;
  // Back to not reachable (client side).
  virtual void SockPeerReset(MV_PEER* peer) = 0;
  // A connect control record (action 64 or more, at least 84 bytes).
  virtual void ActSwitch(uint32_t type, const MV_ADDR* from, MV_BUF* record) = 0;
  // A driver's own address of `type` (null: lost). 1 when the own address
  // changed, so the module must close every session.
  virtual uint32_t OnAddrUpdate(uint32_t type, const MV_ADDR* addr) = 0;
  virtual void OnConnect(uint32_t type, const MV_ADDR* peer, uint32_t action) = 0;
};

class CMVSocketProc final : public IMVSocketProc {
 public:
  explicit CMVSocketProc(IMVSocketOwner* owner = nullptr);
  ~CMVSocketProc() override;
  CMVSocketProc(const CMVSocketProc&) = delete;
  CMVSocketProc& operator=(const CMVSocketProc&) = delete;

  // Set-up before Initialize (refused with 0 while running).
  void SetOwner(IMVSocketOwner* owner) { m_owner = owner; }
  uint32_t SetDriver(uint32_t slot, std::unique_ptr<IMVSocketDriv> driver);
  uint32_t SetConnect(std::unique_ptr<IMVSocketConnect> connect);
  IMVSocketDriv* Driver(uint32_t slot);
  MVSocketProcTiming timing;

  // IMVSocketProc (the drivers' callbacks).
  void OnAddrUpdate(uint32_t type, const MV_ADDR* addr, uint32_t param) override;
  void RegisterSocket(uint32_t type, MV_SOCK_FD socket, uint32_t flags, uint32_t param) override;
  uint32_t Receive(uint32_t type, const MV_ADDR* from, MV_BUF* datagram, uint32_t period) override;
  uint32_t OnGetRelay(uint32_t kind, uint32_t start, uint32_t relayType, MV_ADDR* out) override;
  uint32_t PostMessage(uint32_t target, uint32_t code, uint32_t p1, uint32_t p2) override;
  void OnConnect(uint32_t type, const MV_ADDR* peer, uint32_t action) override;

  // The socket module's operations.
  uint32_t Initialize(const MV_SOCK_PROC_INIT* init);
  void Clean();
  uint32_t Reset();
  MV_PEER* PeerAdd(const MV_ADDR* addr, uint32_t sockHandle);
  void PeerFree(MV_PEER* peer);
  uint32_t PeerSetAddr(MV_PEER* peer, const MV_ADDR* target);
  uint32_t SetSvrAddr(const MV_ADDR* addr);
  uint32_t SetAddr(const MV_ADDR* addr);
  uint32_t GetAddr(MV_ADDR* out, uint32_t kind);
  uint32_t SetRelay(const MV_RELAY* relays, uint32_t count);
  uint32_t GetPeerAddrInfo(MV_PEER* peer, uint32_t* through, MV_ADDR* main, MV_ADDR* local, MV_ADDR* remote,
                           MV_ADDR* target, MV_ADDR* extra);
  uint32_t Ctrl(MV_PEER* peer, uint32_t code);
  // Sends one session packet (init, data or ack) the way the peer is
  // reached. Needs 24 bytes of room in front of the packet when a relay
  // header must go there; offset and length are as before on return.
  // The driver's result, or -1.
  int32_t SockSend(MV_PEER* peer, MV_BUF* packet);

  bool Running() const { return m_uRunning.load() != 0; }
  // Runs one second tick now (tests, with a long timing.secondMs).
  void Tick() { SecondTick(); }
  uint32_t Second();
  uint32_t SelectCount();
  // Own bound address of the loop-back message socket (tests).
  MV_ADDR MessageAddr();

  // Connect-machine access: only under the process lock.
  std::recursive_mutex& Lock() { return m_cs; }
  bool IsServer() const { return m_uServer != 0; }
  MV_ADDR_TYPE_ENTRY* TypeEntry(uint32_t type) { return type < MV_ADDR_TYPES ? &m_types[type] : nullptr; }
  MV_ADDR& MainAddr() { return m_addrMain; }
  uint32_t& MainType() { return m_uMainType; }
  uint32_t& MainTrying() { return m_uMainTrying; }
  uint32_t& MainTryStamp() { return m_uMainStamp; }
  MV_ADDR& SvrAddr() { return m_addrSvr; }
  MV_ADDR& OwnAddr4() { return m_addrOwn4; }
  MV_ADDR& OwnAddr6() { return m_addrOwn6; }
  MV_PEER* PeerSearch(const MV_ADDR* addr);
  // True when a datagram whose source its driver names `real` may speak in
  // `claimed`'s name: the same address, the destination or relay this node
  // itself uses for that peer, or (for a peer not reachable yet) a tunnel a
  // record from `real` named. The server is only ever itself.
  bool StandsFor(const MV_ADDR& claimed, const MV_ADDR& real);
  // A record from `via` named it as main's address on another type.
  void TunnelNote(const MV_ADDR& main, const MV_ADDR& via);
  MV_LIST* Peers() { return &m_peers; }
  void PendingAdd(MV_PEER* peer);
  void PendingRemove(MV_PEER* peer);
  // Sends a target-6 message; logs a failed send.
  uint32_t PostOwn(uint32_t code, uint32_t p1, uint32_t p2);
  static MV_PEER* PeerOf(MV_LIST_NODE* node, size_t linkOffset);

 private:
  class SelectThread final : public CMVThread {
   public:
    explicit SelectThread(CMVSocketProc* proc) : m_proc(proc) {}
    ~SelectThread() override;

   protected:
    void Run() override { m_proc->ThreadProc(); }

   private:
    CMVSocketProc* m_proc;
  };

  void ThreadProc();
  // 1 while the loop goes on.
  uint32_t MessageProc();
  void SecondTick();
  bool StillRegistered(const MV_SEL_ENTRY& e);
  void UdpProbe();
  void StrayAdd(uint32_t type, const MV_ADDR* main, const MV_ADDR* from);
  void StrayMatch(const MV_ADDR* addr);
  void StrayClear();
  void PeerDestroy(MV_PEER* peer);
  void PeersClear();
  void TypesOff();
  int32_t SendAtServer(MV_PEER* peer, MV_BUF* packet);
  int32_t SendAtClient(MV_PEER* peer, MV_BUF* packet);
  IMVSocketDriv* DriverOfType(uint32_t type);
  void CloseMessageSocket();
  static uint32_t PeerKey(const MV_ADDR* addr);

  IMVSocketOwner* m_owner;
  std::atomic<uint32_t> m_uRunning{0};
  uint32_t m_uServer = 0;
  uint32_t m_uDrivParam = 0;
  MV_ADDR m_addrOwn4{};
  MV_ADDR m_addrOwn6{};
  MV_ADDR m_addrMain{};
  uint32_t m_uMainType = MV_ADDR_TYPE_NONE;
  uint32_t m_uMainTrying = MV_ADDR_TYPE_NONE;
  uint32_t m_uMainStamp = 0;
  MV_ADDR m_addrSvr{};
  MV_ADDR_TYPE_ENTRY m_types[MV_ADDR_TYPES]{};
  std::unique_ptr<IMVSocketDriv> m_drivers[MV_DRIV_SLOTS];
  std::unique_ptr<IMVSocketConnect> m_connect;
  MV_SEL_ENTRY m_sel[MV_SOCK_PROC_SELECT_MAX]{};
  uint32_t m_uSelCount = 0;
  MV_LIST m_peers{};
  MV_HASH m_peerHash{};
  MV_LIST m_pending{};
  std::recursive_mutex m_cs;
  MV_STRAY m_strayStore[MV_SOCK_PROC_STRAY_MAX]{};
  MV_LIST m_strayFree{};
  MV_LIST m_strays{};
  MV_TUNNEL_NOTE m_tunnelNotes[MV_SOCK_PROC_TUNNEL_NOTES]{};
  std::vector<MV_RELAY> m_relays;
  std::unique_ptr<SelectThread> m_thread;
  bool m_threadStarted = false;  // Initialize and Clean only
  uint32_t m_uSecond = 0;
  int m_msgSocket = -1;
  MV_ADDR m_addrMsg{};
};
