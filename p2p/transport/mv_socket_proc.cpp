#include "p2p/transport/mv_socket_proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_relay_header.h"
#include "p2p/transport/mv_socket_connect.h"
#include "p2p/transport/mv_socket_tcp.h"
#include "p2p/transport/mv_socket_udp4.h"
#include "p2p/transport/mv_socket_udp6.h"
#include "p2p/transport/mv_trace.h"
#include "platform/tick.h"

namespace {

// A driver slot nobody filled: starts, never enables, never sends.
class CMVSocketDrivNone final : public IMVSocketDriv {
 public:
  uint32_t DrivRequest(uint32_t, void*) override { return 0; }
  // Success is needed here: CMVSocketProc::Initialize gives up on the first slot that returns 0,
  // so an empty slot would otherwise stop the whole process from starting.
  uint32_t Initialize(IMVSocketProc*, uint32_t, uint32_t, uint32_t) override { return 1; }
  void Clean() override {}
  // Switching off succeeds and switching on fails, so an address type mapped to an empty slot can
  // be disabled like the others but can't come up.
  uint32_t Enable(uint32_t, uint32_t flag) override { return flag == 0 ? 1 : 0; }
  int32_t Send(const MV_ADDR*, MV_BUF*, const MV_ADDR*, uint32_t) override { return -1; }
  uint32_t GetPeerInfo(const MV_ADDR*, uint32_t*, MV_ADDR*, MV_ADDR*, MV_ADDR*) override { return 0; }
  void Tunnel(const MV_ADDR*, const MV_ADDR*, const MV_ADDR*) override {}
  void DeleteSock(const MV_ADDR*) override {}
  uint32_t SetSvrAddr(const MV_ADDR*) override { return 1; }
  uint32_t SetOwnAddr(const MV_ADDR* addr) override { return addr != nullptr ? 1 : 0; }
  void SelectProc(MV_SOCK_FD, uint32_t, uint32_t, uint32_t) override {}
  void MessageProc(uint32_t, uint32_t, uint32_t) override {}
  void TimerProc(uint32_t) override {}
};

// Indexed by address type. An entry holds until Initialize is given a non-zero limit for that
// type: type 1 starts with 9 and keeps it when init->uTryLimit[1] is 0.
constexpr uint32_t kDefaultTryLimit[MV_ADDR_TYPES] = {3, 9, 9, 3, 9, 9};
constexpr uint32_t kShareType[MV_ADDR_TYPES] = {6, 5, 6, 6, 2, 6};
// Several address types share the TCP driver. A loop over types therefore reaches that driver
// repeatedly, each time with another type number, while a loop over slots reaches it once.
constexpr uint32_t kSlotOfType[MV_ADDR_TYPES] = {MV_DRIV_UDP4, MV_DRIV_TCP, MV_DRIV_TCP,
                                                 MV_DRIV_UDP6, MV_DRIV_TCP, MV_DRIV_TCP};
// UdpProbe stops when the UDP4 try limit is above this value: 3600 still probes, 3601 does not.
constexpr uint32_t kTryLimitNever = 3600;
// Internal target: wakes the select thread so it rebuilds its sets.
constexpr uint32_t kMsgWake = 7;
// Must be larger than MV_SOCK_MSG. recvfrom cuts a datagram to the buffer size, so with a buffer
// of exactly one message an overlong datagram would pass the length check in MessageProc.
constexpr uint32_t kMsgMax = 256;

// port2 takes no part: two addresses that differ only there count as the same peer. PeerKey leaves
// it out too, and the two must stay in step.
bool SameAddr(const MV_ADDR& a, const MV_ADDR& b) {
  return std::memcmp(a.ip, b.ip, sizeof(a.ip)) == 0 && a.port == b.port;
}

bool ZeroAddr(const MV_ADDR& a) {
  return a.ip[0] == 0 && a.ip[1] == 0 && a.ip[2] == 0 && a.ip[3] == 0 && a.port == 0 && a.port2 == 0;
}

// Seconds from `from` to `to` on the wrapping process tick (0 when behind).
uint32_t Since(uint32_t to, uint32_t from) {
  // The signed difference survives the wrap of the counter: from 0xFFFFFFFE to 2 gives 4. A stamp
  // that lies ahead, such as from 8 to 5, gives -3 and is returned as 0 instead of a huge age.
  const int32_t d = static_cast<int32_t>(to - from);
  return d > 0 ? static_cast<uint32_t>(d) : 0;
}

}  // namespace

CMVSocketProc::SelectThread::~SelectThread() = default;

// The slots are filled with placeholders before the real drivers go in, so later code can call
// through m_drivers without a null check. The lists must be initialised before the stray store is
// linked into the free list. The thread object is made here, but it runs only after Initialize
// starts it.
CMVSocketProc::CMVSocketProc(IMVSocketOwner* owner) : m_owner(owner) {
  for (auto& d : m_drivers) d = std::make_unique<CMVSocketDrivNone>();
  m_drivers[MV_DRIV_UDP4] = std::make_unique<CMVSocketUDP4>();
  m_drivers[MV_DRIV_UDP6] = std::make_unique<CMVSocketUDP6>();
  m_drivers[MV_DRIV_TCP] = std::make_unique<CMVSocketTCP>();
  for (uint32_t t = 0; t < MV_ADDR_TYPES; ++t) {
    m_types[t].driver = m_drivers[kSlotOfType[t]].get();
    m_types[t].uTryLimit = kDefaultTryLimit[t];
    m_types[t].uShare = kShareType[t];
  }
  m_connect = std::make_unique<CMVSocketConnect>(*this);
  mvListInit(&m_peers);
  mvListInit(&m_pending);
  mvListInit(&m_strays);
  mvListInit(&m_strayFree);
  for (auto& s : m_strayStore) mvListAppend(&m_strayFree, &s.link);
  m_thread = std::make_unique<SelectThread>(this);
}

// Clean has to come first: it joins the thread and destroys the peers, and destroying a peer
// unlinks it from the hash. The buckets can be released only after that.
CMVSocketProc::~CMVSocketProc() {
  Clean();
  m_thread.reset();
  mvHashFree(&m_peerHash);
}

// Refused while running, because the select thread uses the driver pointers without holding m_cs.
// The type table keeps raw pointers into m_drivers, so all of its entries are set again after a
// swap; otherwise they would point at the deleted driver.
uint32_t CMVSocketProc::SetDriver(uint32_t slot, std::unique_ptr<IMVSocketDriv> driver) {
  if (slot >= MV_DRIV_SLOTS || Running()) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  m_drivers[slot] = driver ? std::move(driver) : std::make_unique<CMVSocketDrivNone>();
  for (uint32_t t = 0; t < MV_ADDR_TYPES; ++t) m_types[t].driver = m_drivers[kSlotOfType[t]].get();
  return 1;
}

// A null argument restores the standard connector instead of leaving the pointer empty, since
// m_connect is used without a null check.
uint32_t CMVSocketProc::SetConnect(std::unique_ptr<IMVSocketConnect> connect) {
  if (Running()) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  m_connect = connect ? std::move(connect) : std::make_unique<CMVSocketConnect>(*this);
  return 1;
}

IMVSocketDriv* CMVSocketProc::Driver(uint32_t slot) { return slot < MV_DRIV_SLOTS ? m_drivers[slot].get() : nullptr; }

IMVSocketDriv* CMVSocketProc::DriverOfType(uint32_t type) {
  return type < MV_ADDR_TYPES ? m_types[type].driver : nullptr;
}

// Built from the same fields that SameAddr compares, so equal addresses land in the same bucket.
// The sum may wrap, which does no harm because it wraps alike for equal input.
uint32_t CMVSocketProc::PeerKey(const MV_ADDR* addr) {
  return (addr->ip[0] + addr->ip[1] + addr->ip[2] + addr->ip[3] + addr->port) % MV_SOCK_PROC_HASH;
}

// Steps back from a link inside a peer to the peer itself. A peer has separate links for the hash,
// the peer list and the pending list, so the offset must belong to the list the node was taken
// from; a wrong one yields a bad pointer.
MV_PEER* CMVSocketProc::PeerOf(MV_LIST_NODE* node, size_t linkOffset) {
  return node == nullptr ? nullptr : reinterpret_cast<MV_PEER*>(reinterpret_cast<char*>(node) - linkOffset);
}

uint32_t CMVSocketProc::Second() {
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  return m_uSecond;
}

uint32_t CMVSocketProc::SelectCount() {
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  return m_uSelCount;
}

MV_ADDR CMVSocketProc::MessageAddr() {
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  return m_addrMsg;
}

// ---- life cycle ----

uint32_t CMVSocketProc::Initialize(const MV_SOCK_PROC_INIT* init) {
  // A process already running is refused and left as it is. After this point each step runs only
  // while fail is null, so the first failure skips the rest and the common exit undoes what was
  // done through Clean.
  if (init == nullptr || Running()) return 0;
  const char* fail = nullptr;
  int err = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    // Zero means keep the present limit, which is the default or a value set by an earlier
    // Initialize; Clean doesn't put the defaults back.
    for (uint32_t t = 0; t < MV_ADDR_TYPES; ++t) {
      if (init->uTryLimit[t] != 0) m_types[t].uTryLimit = init->uTryLimit[t];
    }
    m_uServer = init->uServer != 0 ? 1 : 0;
    m_uDrivParam = init->uDrivParam;
    static constexpr const char* kInitFail[MV_DRIV_SLOTS] = {
        "CMVSocketProc::Initialize, Initialize UDP4 Socket failed",
        "CMVSocketProc::Initialize, Initialize UDP6 Socket failed",
        "CMVSocketProc::Initialize, Initialize TCP Socket failed"};
    for (uint32_t s = 0; s < MV_DRIV_SLOTS && fail == nullptr; ++s) {
      // A failure ends the loop, yet Clean later calls every driver's Clean. A driver must
      // therefore accept Clean without a preceding successful Initialize.
      if (m_drivers[s]->Initialize(this, m_uServer, init->uSockCount, m_uDrivParam) == 0) fail = kInitFail[s];
    }
    // The hash outlives Clean and is released in the destructor, so a second Initialize finds the
    // buckets and uses them again.
    if (fail == nullptr && m_peerHash.buckets == nullptr && mvHashAlloc(&m_peerHash, MV_SOCK_PROC_HASH) == 0) {
      fail = "CMVSocketProc::Initialize, Initialize Socket hash failed";
    }
    if (fail == nullptr) {
      m_msgSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
      if (m_msgSocket < 0) fail = "CMVSocketProc::Initialize, Open msg socket failed";
    }
    if (fail == nullptr) {
      // The message socket must not block. Poll can report an error or a datagram that is gone by
      // the time it is read, and a blocking recvfrom would then hold up the only thread that
      // serves the sockets and timers.
      const int fl = fcntl(m_msgSocket, F_GETFL);
      if (fl < 0 || fcntl(m_msgSocket, F_SETFL, fl | O_NONBLOCK) < 0) {
        err = errno;
        fail = "CMVSocketProc::Initialize, ioctlsocket msg socket failed, errno=%d";
      }
    }
    if (fail == nullptr) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(m_msgSocket, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        fail = "CMVSocketProc::Initialize, Bind msg socket failed";
      } else {
        // The bind left the port at 0, so the system picked a free one. It has to be read back, as
        // PostMessage and Clean send to it and MessageProc compares senders with it.
        socklen_t len = sizeof(sa);
        if (getsockname(m_msgSocket, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) {
          fail = "CMVSocketProc::Initialize, Get msg socket address failed";
        } else {
          m_addrMsg = MV_ADDR{};
          // The address stays in network byte order while the port is turned to host order. Code
          // that sends to m_addrMsg therefore copies ip[3] as it is but applies htons to the port.
          m_addrMsg.ip[3] = sa.sin_addr.s_addr;
          m_addrMsg.port = ntohs(sa.sin_port);
        }
      }
    }
    if (fail == nullptr) {
      // The flag must be set before the drivers are enabled: RegisterSocket, OnAddrUpdate and
      // PostMessage return at once when it is clear, so sockets registered during enabling would
      // be lost.
      m_uRunning.store(1);
      if (m_connect->DrivEnable() == 0) fail = "CMVSocketProc::Initialize, Enable socket drivers failed";
    }
  }
  if (fail == nullptr) {
    // Started last, when the message socket and the running flag are in place, because ThreadProc
    // ends as soon as it finds either one missing.
    if (m_thread->Start(0) == 0) {
      fail = "CMVSocketProc::Initialize, Start dispatch thread failed";
    } else {
      m_threadStarted = true;
    }
  }
  if (fail != nullptr) {
    // This text carries a %d and needs the errno saved at the failing call; other failure texts go
    // through %s.
    if (err != 0) {
      mvLogOut(0, "CMVSocketProc::Initialize, ioctlsocket msg socket failed, errno=%d", err);
    } else {
      mvLogOut(0, "%s", fail);
    }
    Clean();
    return 0;
  }
  mvLogOut(1, "SocketProc::Initialize, success");
  return 1;
}

void CMVSocketProc::CloseMessageSocket() {
  if (m_msgSocket >= 0) close(m_msgSocket);
  m_msgSocket = -1;
}

// Expects m_cs to be held. It clears status and address per type but leaves m_uMainType alone, so
// Clean and Reset clear that themselves.
void CMVSocketProc::TypesOff() {
  for (uint32_t t = 0; t < MV_ADDR_TYPES; ++t) {
    m_types[t].driver->Enable(t, 0);
    m_types[t].uStatus = MV_ADDR_STATUS_OFF;
    m_types[t].addr = MV_ADDR{};
  }
}

void CMVSocketProc::Clean() {
  mvLogOut(1, "SocketProc::Clean, Begin");
  m_uRunning.store(0);
  // The thread's own id appears only once it runs: track the start here.
  if (m_threadStarted) {
    for (uint32_t i = 0; i < timing.stopAttempts; ++i) {
      MV_SOCK_MSG msg{MV_SOCK_MSG_PROC, MV_SOCK_MSG_STOP, 0, 0};
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = m_addrMsg.ip[3];
      to.sin_port = htons(m_addrMsg.port);
      int fd;
      {
        std::lock_guard<std::recursive_mutex> lock(m_cs);
        fd = m_msgSocket;
      }
      if (fd >= 0 && sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                         static_cast<ssize_t>(sizeof(msg))) {
        break;
      }
      mvLogOut(3, "CMVSocketProc: Send msg, Err=%u", static_cast<unsigned>(errno));
    }
    m_thread->Wait();
    m_threadStarted = false;
  }
  mvLogOut(3, "CMVSocketProc::Clean, Dispatch thread stoped");
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  mvLogOut(3, "CMVSocketProc::Clean, In section");
  CloseMessageSocket();
  TypesOff();
  m_uMainType = MV_ADDR_TYPE_NONE;
  m_uMainTrying = MV_ADDR_TYPE_NONE;
  mvLogOut(3, "CMVSocketProc::Clean, Disable all the socket driver");
  static constexpr const char* kCleanText[MV_DRIV_SLOTS] = {"CMVSocketProc::Clean, Socket driver UDP4 clean",
                                                            "CMVSocketProc::Clean, Socket driver UDP6 clean",
                                                            "CMVSocketProc::Clean, Socket driver TCP clean"};
  for (uint32_t s = 0; s < MV_DRIV_SLOTS; ++s) {
    m_drivers[s]->Clean();
    mvLogOut(3, "%s", kCleanText[s]);
  }
  PeersClear();
  StrayClear();
  for (MV_TUNNEL_NOTE& t : m_tunnelNotes) t = MV_TUNNEL_NOTE{};
  m_addrMain = MV_ADDR{};
  m_uMainStamp = 0;
  m_relays.clear();
  m_relays.shrink_to_fit();
  m_uSelCount = 0;
  m_uSecond = 0;
  mvLogOut(1, "SocketProc::Clean, finish");
}

// Drops peers, registrations and the main link but keeps the thread, the message socket, the relay
// list and the server address. Peer pointers held by callers are dead afterwards. When the process
// isn't running the state is still cleared, but the result is 0.
uint32_t CMVSocketProc::Reset() {
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  TypesOff();
  PeersClear();
  m_addrMain = MV_ADDR{};
  m_uMainType = MV_ADDR_TYPE_NONE;
  m_uMainTrying = MV_ADDR_TYPE_NONE;
  // Done after TypesOff and before DrivEnable, so old registrations go and those made while
  // enabling stay. Events the current poll pass still holds for the old ones are rejected by
  // StillRegistered.
  m_uSelCount = 0;
  if (!Running()) return 0;
  if (m_connect->DrivEnable() == 0) return 0;
  // The main connection attempt is only queued here. A result of 1 means the drivers were enabled,
  // not that the server was reached.
  PostOwn(MV_SOCK_MSG_CONNECT_MAIN, 0, 0);
  return 1;
}

// ---- driver callbacks ----

void CMVSocketProc::OnAddrUpdate(uint32_t type, const MV_ADDR* addr, uint32_t) {
  if (!Running()) return;
  uint32_t changed = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    mvDebugTrace("CMVSocketProc::OnAddrUpdate, uAddrType=%u, AddrPort=%u, uStatus=%u, MainAddrType=%u", type,
                 addr != nullptr ? addr->port : 0u, type < MV_ADDR_TYPES ? m_types[type].uStatus : 0u, m_uMainType);
    changed = m_connect->OnAddrUpdate(type, addr);
  }
  // Called after m_cs is released. The module takes its own lock before this one, so calling it
  // with m_cs held could reverse that order and deadlock.
  if (changed != 0 && m_owner != nullptr) m_owner->SockEventAddrChange();
}

// Flags decide the action: 0 removes the socket, any other value adds it or replaces its entry.
// The socket number is the key, so it appears once in the table. When the table is full or the
// type is out of range, nothing changes and the caller gets no sign of it.
void CMVSocketProc::RegisterSocket(uint32_t type, MV_SOCK_FD socket, uint32_t flags, uint32_t param) {
  if (!Running()) return;
  bool changed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    uint32_t i = 0;
    while (i < m_uSelCount && m_sel[i].hSocket != socket) ++i;
    if (i < m_uSelCount) {
      if (flags == 0) {
        for (uint32_t j = i + 1; j < m_uSelCount; ++j) m_sel[j - 1] = m_sel[j];
        --m_uSelCount;
        changed = true;
      } else if (type < MV_ADDR_TYPES) {
        m_sel[i].uAddrType = type;
        m_sel[i].uFlags = flags;
        m_sel[i].uParam = param;
        changed = true;
      }
    } else if (flags != 0 && type < MV_ADDR_TYPES && m_uSelCount < MV_SOCK_PROC_SELECT_MAX) {
      m_sel[m_uSelCount++] = MV_SEL_ENTRY{type, socket, flags, param};
      changed = true;
    }
  }
  // The select thread rebuilds its sets at the top of each pass.
  if (changed && !m_thread->IsCurrent()) PostMessage(kMsgWake, 0, 0, 0);
}

uint32_t CMVSocketProc::Receive(uint32_t type, const MV_ADDR* from, MV_BUF* datagram, uint32_t period) {
  if (!Running() || from == nullptr || datagram == nullptr || datagram->data == nullptr) return 0;
  if (datagram->offset > datagram->size || datagram->length > datagram->size - datagram->offset) return 0;
  const uint8_t* bytes = datagram->data + datagram->offset;
  const MV_DATAGRAM_INFO info = mvDatagramClassify(bytes, datagram->length, from);
  if (info.kind == MvDatagramKind::Drop || info.kind == MvDatagramKind::Driver) return 0;
  MV_BUF inner = *datagram;
  inner.offset += info.offset;
  inner.length = info.length;
  inner.position = 0;
  uint32_t handle = 0;
  uint32_t result = 0;
  MV_ADDR sender = info.sender;
  {
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    // A header that names an address its source does not stand for counts for nothing.
    if (info.relayed != 0 && !StandsFor(info.sender, *from)) {
      mvDebugTrace("CMVSocketProc::Receive, relay header not from its sender's path");
      sender = *from;
    }
    if (info.kind == MvDatagramKind::Control) {
      m_connect->ActSwitch(type, &sender, &inner);
      return 0;
    }
    MV_PEER* peer = PeerSearch(&sender);
    if (peer != nullptr) {
      handle = peer->uSock;
      peer->uLastRecv = m_uSecond;
      if (peer->uAddrType >= MV_ADDR_TYPES) m_connect->SockConnectFast(type, &peer->addrMain, from, peer->uHole);
      if (period != 0 && Since(m_uSecond, peer->uPeriodStamp) >= period) {
        peer->uPeriodStamp = m_uSecond;
        result = 1;
      }
    } else if (m_uServer == 0) {
      StrayAdd(type, &sender, from);
    }
  }
  if (m_owner != nullptr) m_owner->RecvSwitch(&sender, &inner, handle);
  return result;
}

bool CMVSocketProc::StandsFor(const MV_ADDR& claimed, const MV_ADDR& real) {
  if (SameAddr(claimed, real)) return true;
  if (m_uServer != 0 || SameAddr(claimed, m_addrSvr)) return false;
  const MV_PEER* peer = PeerSearch(&claimed);
  if (peer != nullptr) {
    if (mvAddrType(&peer->addrTarget) != MV_ADDR_NONE && SameAddr(real, peer->addrTarget)) return true;
    if (peer->uAddrType < MV_ADDR_TYPES) return SameAddr(real, peer->addrDst);
  }
  for (const MV_TUNNEL_NOTE& t : m_tunnelNotes) {
    if (t.uUsed != 0 && Since(m_uSecond, t.uStamp) <= timing.tunnelNoteSec && SameAddr(t.addrMain, claimed) &&
        SameAddr(t.addrVia, real)) {
      return true;
    }
  }
  return false;
}

void CMVSocketProc::TunnelNote(const MV_ADDR& main, const MV_ADDR& via) {
  if (m_uServer != 0 || SameAddr(main, via) || SameAddr(main, m_addrSvr)) return;
  MV_TUNNEL_NOTE* slot = &m_tunnelNotes[0];
  for (MV_TUNNEL_NOTE& t : m_tunnelNotes) {
    if (t.uUsed != 0 && SameAddr(t.addrMain, main) && SameAddr(t.addrVia, via)) {
      slot = &t;
      break;
    }
    // A free entry, else the oldest makes room.
    if (slot->uUsed != 0 && (t.uUsed == 0 || Since(m_uSecond, t.uStamp) > Since(m_uSecond, slot->uStamp))) slot = &t;
  }
  *slot = MV_TUNNEL_NOTE{main, via, m_uSecond, 1};
}

// Works as a cursor: the result is the index after the match and serves as the next start, and 0
// ends the walk. With matches at indexes 1 and 3, start 0 returns 2, start 2 returns 4, and start
// 4 returns 0.
uint32_t CMVSocketProc::OnGetRelay(uint32_t kind, uint32_t start, uint32_t relayType, MV_ADDR* out) {
  if (!Running() || out == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  for (size_t i = start; i < m_relays.size(); ++i) {
    const MV_RELAY& r = m_relays[i];
    if (r.uType != relayType || mvAddrType(&r.addr) != kind) continue;
    *out = r.addr;
    char text[64];
    if (mvAddrToDisplay(&r.addr, text, sizeof(text)) == 0) text[0] = 0;
    mvDebugTrace("CMVSocketProc::OnGetRelay, uInd=%u, szAddr=%s", static_cast<unsigned>(i), text);
    mvLogOut(3, "SocketProc::OnGetRelay, uInd=%u, szAddr=%s", static_cast<unsigned>(i), text);
    return static_cast<uint32_t>(i + 1);
  }
  return 0;
}

uint32_t CMVSocketProc::PostMessage(uint32_t target, uint32_t code, uint32_t p1, uint32_t p2) {
  if (!Running()) return 0;
  // Held across the send, since Clean closes the socket under the same lock and the descriptor
  // could otherwise be reused in between.
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  if (m_msgSocket < 0) return 0;
  const MV_SOCK_MSG msg{target, code, p1, p2};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = m_addrMsg.ip[3];
  to.sin_port = htons(m_addrMsg.port);
  const ssize_t n = sendto(m_msgSocket, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  return n == static_cast<ssize_t>(sizeof(msg)) ? 1 : 0;
}

uint32_t CMVSocketProc::PostOwn(uint32_t code, uint32_t p1, uint32_t p2) {
  const uint32_t ok = PostMessage(MV_SOCK_MSG_PROC, code, p1, p2);
  if (ok == 0) mvLogOut(3, "CMVSocketProc: Send msg, Err=%u", static_cast<unsigned>(errno));
  return ok;
}

void CMVSocketProc::OnConnect(uint32_t type, const MV_ADDR* peer, uint32_t action) {
  if (!Running() || peer == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  // Looked up only for the trace and log lines; an unknown peer shows as MV_ADDR_TYPE_NONE and the
  // connector is still told.
  const MV_PEER* p = PeerSearch(peer);
  const uint32_t trying = p != nullptr ? p->uAddrTrying : MV_ADDR_TYPE_NONE;
  mvDebugTrace("CMVSocketProc::OnConnect, Action=%u, uAddrType=%u, uAddrTrying=%u", action, type, trying);
  mvLogOut(3, "CMVSocketProc::OnConnect, Action=%u, uAddrType=%u, uAddrTrying=%u", action, type, trying);
  m_connect->OnConnect(type, peer, action);
}

// ---- peers ----

MV_PEER* CMVSocketProc::PeerSearch(const MV_ADDR* addr) {
  // The caller must hold m_cs, and the result stays valid only as long as it does. A missing
  // bucket counts as not found.
  MV_LIST* bucket = mvHashBucket(&m_peerHash, PeerKey(addr));
  if (bucket == nullptr) return nullptr;
  for (MV_LIST_NODE* n = bucket->head; n != nullptr; n = n->next) {
    MV_PEER* p = PeerOf(n, offsetof(MV_PEER, hashLink));
    if (SameAddr(p->addrMain, *addr)) return p;
  }
  return nullptr;
}

// Peers wait in this list when SockConnectTry returned 0. SecondTick then offers each to
// SockConnectTimer and takes it out once that returns non-zero.
void CMVSocketProc::PendingAdd(MV_PEER* peer) { mvListAppend(&m_pending, &peer->pendLink); }

void CMVSocketProc::PendingRemove(MV_PEER* peer) { mvListRemove(&m_pending, &peer->pendLink); }

// One entry exists per address. A second call for a known address binds the new handle to it and
// renews the try stamp, but keeps its path and its other state.
MV_PEER* CMVSocketProc::PeerAdd(const MV_ADDR* addr, uint32_t sockHandle) {
  if (!Running() || addr == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  MV_PEER* peer = PeerSearch(addr);
  if (peer != nullptr) {
    peer->uSock = sockHandle;
    peer->uTryStamp = m_uSecond;
  } else {
    peer = new (std::nothrow) MV_PEER{};
    if (peer == nullptr) return nullptr;
    peer->uSock = sockHandle;
    // The stamps begin at the current second rather than 0; otherwise a new peer would seem to
    // have been silent since the process started.
    peer->uLastSend = peer->uLastRecv = peer->uPeriodStamp = peer->uProbeStamp = m_uSecond;
    peer->uHole = 1;
    peer->addrMain = peer->addrDst = peer->addrSeen = *addr;
    peer->uRemoteType = MV_ADDR_TYPE_NONE;
    peer->uAddrTrying = MV_ADDR_TYPE_NONE;
    peer->uTryStamp = m_uSecond;
    if (m_uServer != 0) {
      // A server doesn't negotiate a path. It takes the main type when there is one, else the UDP
      // type that fits the address family. An address of neither family leaves the peer without a
      // type, and SendAtServer then refuses to send.
      if (m_uMainType < MV_ADDR_TYPES) {
        peer->uAddrType = m_uMainType;
      } else {
        const uint32_t kind = mvAddrType(addr);
        peer->uAddrType = kind == MV_ADDR_IPV4 ? MV_ADDR_TYPE_UDP4
                          : kind == MV_ADDR_IPV6 ? MV_ADDR_TYPE_UDP6
                                                 : MV_ADDR_TYPE_NONE;
      }
    } else if (SameAddr(*addr, m_addrSvr)) {
      // The server's own entry follows the main link. While that link is down the type is out of
      // range, and the target set here makes the code below ask for a connection.
      peer->uAddrType = m_uMainType;
      peer->addrTarget = m_addrSvr;
    } else {
      peer->uAddrType = MV_ADDR_TYPE_NONE;
    }
    mvHashInsert(&m_peerHash, &peer->hashLink, PeerKey(addr));
    mvListAppend(&m_peers, &peer->link);
  }
  // A peer without a path gets one of two starts: a known target is tried on the select thread,
  // while without a target the only hint is a path remembered from an earlier packet.
  if (peer->uAddrType >= MV_ADDR_TYPES) {
    if (mvAddrType(&peer->addrTarget) != MV_ADDR_NONE) {
      PostOwn(MV_SOCK_MSG_CONNECT_PEER, peer->uSock, 0);
    } else {
      StrayMatch(addr);
    }
  }
  return peer;
}

// Expects m_cs to be held. The driver and the connector are told while the peer is still intact,
// then it leaves the three lists, and only then is it deleted. Most peers aren't pending, so
// mvListRemove has to accept a node that is in no list.
void CMVSocketProc::PeerDestroy(MV_PEER* peer) {
  const uint32_t type = peer->uAddrType < MV_ADDR_TYPES ? peer->uAddrType : peer->uAddrTrying;
  if (type < MV_ADDR_TYPES) m_types[type].driver->DeleteSock(&peer->addrMain);
  if (m_uServer == 0) m_connect->SockPeerReset(peer);
  mvHashRemove(&m_peerHash, &peer->hashLink, PeerKey(&peer->addrMain));
  mvListRemove(&m_pending, &peer->pendLink);
  mvListRemove(&m_peers, &peer->link);
  delete peer;
}

void CMVSocketProc::PeerFree(MV_PEER* peer) {
  // After Clean has begun, peers are destroyed there. The test keeps a late call from touching a
  // pointer that is already deleted.
  if (!Running() || peer == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  PeerDestroy(peer);
}

// Starts from the head each time, because PeerDestroy unlinks and deletes the node just visited
// and its next pointer can't be used any more.
void CMVSocketProc::PeersClear() {
  while (MV_LIST_NODE* n = m_peers.head) PeerDestroy(PeerOf(n, offsetof(MV_PEER, link)));
}

// A result of 1 means an attempt was called for; 0 means either a null argument or nothing to do,
// as the peer already has a path and the target is unchanged. An unchanged target still triggers
// an attempt when the peer has no path.
uint32_t CMVSocketProc::PeerSetAddr(MV_PEER* peer, const MV_ADDR* target) {
  if (peer == nullptr || target == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  const bool same = SameAddr(peer->addrTarget, *target);
  peer->addrTarget = *target;
  if (peer->uAddrType < MV_ADDR_TYPES && same) return 0;
  PostOwn(MV_SOCK_MSG_CONNECT_PEER, peer->uSock, 0);
  return 1;
}

// ---- configuration ----

uint32_t CMVSocketProc::SetSvrAddr(const MV_ADDR* addr) {
  if (addr == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  // Succeeds without storing anything, since a server has no server of its own to connect to.
  if (m_uServer != 0) return 1;
  const bool same = SameAddr(m_addrSvr, *addr);
  m_addrSvr = *addr;
  for (auto& d : m_drivers) d->SetSvrAddr(addr);
  // Setting the same address again doesn't disturb a working main link, but does restart one that
  // is down. Before Initialize the address is only stored and passed to the drivers.
  if (Running() && !(m_uMainType < MV_ADDR_TYPES && same)) PostOwn(MV_SOCK_MSG_CONNECT_MAIN, 0, 0);
  return 1;
}

uint32_t CMVSocketProc::SetAddr(const MV_ADDR* addr) {
  if (addr == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  const uint32_t kind = mvAddrType(addr);
  // The two tests aren't exclusive: an address of neither family passes both and is stored for
  // IPv4 and IPv6 alike, while an address of one family leaves the other's setting untouched.
  if (kind != MV_ADDR_IPV6) {
    m_addrOwn4 = *addr;
    m_drivers[MV_DRIV_UDP4]->SetOwnAddr(addr);
  }
  if (kind != MV_ADDR_IPV4) {
    m_addrOwn6 = *addr;
    m_drivers[MV_DRIV_UDP6]->SetOwnAddr(addr);
  }
  return 1;
}

// A kind other than the two families selects the main address. Success says only that out was
// filled: after Clean or Reset the addresses are zero.
uint32_t CMVSocketProc::GetAddr(MV_ADDR* out, uint32_t kind) {
  if (out == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  if (kind == MV_ADDR_IPV4) {
    *out = m_types[MV_ADDR_TYPE_UDP4].addr;
  } else if (kind == MV_ADDR_IPV6) {
    *out = m_types[MV_ADDR_TYPE_UDP6].addr;
  } else {
    *out = m_addrMain;
  }
  return 1;
}

uint32_t CMVSocketProc::SetRelay(const MV_RELAY* relays, uint32_t count) {
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  if (m_uServer != 0) return 1;
  // The old list goes before the new one is checked, so a null pointer with a non-zero count, or a
  // failed allocation, leaves no relays at all. A count of 0 is the regular way to clear it.
  m_relays.clear();
  if (count == 0) return 1;
  if (relays == nullptr) return 0;
  try {
    m_relays.assign(relays, relays + count);
  } catch (const std::bad_alloc&) {
    m_relays.clear();
    return 0;
  }
  return 1;
}

uint32_t CMVSocketProc::GetPeerAddrInfo(MV_PEER* peer, uint32_t* through, MV_ADDR* main, MV_ADDR* local,
                                        MV_ADDR* remote, MV_ADDR* target, MV_ADDR* extra) {
  if (!Running() || peer == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  // Asks the driver of the type in use, or of the one being tried, or of type 0 when there is
  // neither, so the table index below stays in range.
  uint32_t type = peer->uAddrType < MV_ADDR_TYPES ? peer->uAddrType : peer->uAddrTrying;
  if (type >= MV_ADDR_TYPES) type = 0;
  uint32_t via = 0;
  MV_ADDR a1{}, a2{}, a3{};
  const uint32_t ok = m_types[type].driver->GetPeerInfo(&peer->addrMain, &via, &a1, &a2, &a3);
  const bool reachable = peer->uAddrType < MV_ADDR_TYPES;
  if (through != nullptr) *through = ok != 0 ? via : 0;
  if (main != nullptr) *main = peer->addrMain;
  if (target != nullptr) *target = peer->addrTarget;
  // The driver's answer comes first if it isn't zero. Next comes the address kept in the peer, but
  // only when it has a path; otherwise the caller gets a zero address, not a stale guess.
  if (local != nullptr) *local = ok != 0 && !ZeroAddr(a1) ? a1 : reachable ? peer->addrSeen : MV_ADDR{};
  if (remote != nullptr) *remote = ok != 0 && !ZeroAddr(a2) ? a2 : reachable ? peer->addrDst : MV_ADDR{};
  if (extra != nullptr) *extra = ok != 0 ? a3 : MV_ADDR{};
  return 1;
}

uint32_t CMVSocketProc::Ctrl(MV_PEER* peer, uint32_t code) {
  if (!Running() || peer == nullptr || code != MV_SOCK_CTRL_CONNECT) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  // The subtraction is signed because the last packet may have arrived after the last send. Sent
  // at 100 and received at 70 gives 30 seconds of silence; received at 103 gives -3, which
  // unsigned would look enormous. The call returns 1 whether or not a reconnect was needed.
  if (m_uServer == 0 && peer->uAddrType < MV_ADDR_TYPES &&
      static_cast<int32_t>(peer->uLastSend - peer->uLastRecv) >= static_cast<int32_t>(timing.ctrlSilenceSec)) {
    mvDebugTrace("CMVSocketProc::Ctrl, Connect, uParam=%u", peer->uSock);
    m_connect->SockPeerReset(peer);
    PostOwn(MV_SOCK_MSG_CONNECT_PEER, peer->uSock, 0);
  }
  return 1;
}

// ---- sending ----

int32_t CMVSocketProc::SockSend(MV_PEER* peer, MV_BUF* packet) {
  if (!Running() || peer == nullptr || packet == nullptr || packet->data == nullptr) return -1;
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  // SendAtClient may widen the packet to put a relay header in front. Without restoring both
  // fields, sending the same buffer again would add another header each time.
  const uint32_t offset = packet->offset;
  const uint32_t length = packet->length;
  const int32_t r = m_uServer != 0 ? SendAtServer(peer, packet) : SendAtClient(peer, packet);
  packet->offset = offset;
  packet->length = length;
  return r;
}

int32_t CMVSocketProc::SendAtServer(MV_PEER* peer, MV_BUF* packet) {
  // A server sends straight to the peer's main address, with no relay header and no target.
  if (peer->uAddrType >= MV_ADDR_TYPES) return -1;
  const int32_t r = m_types[peer->uAddrType].driver->Send(&peer->addrMain, packet, nullptr, peer->uHole);
  if (r < 1) mvDebugTrace("CMVSocketProc::SendAtServer: failed");
  peer->uLastSend = m_uSecond;
  return r;
}

int32_t CMVSocketProc::SendAtClient(MV_PEER* peer, MV_BUF* packet) {
  // The packet isn't queued: the caller gets -1 and must send again. The main link has to be up
  // before a peer is tried, so the missing one of the two is requested. The trying fields keep a
  // stream of sends from requesting an attempt that is already under way.
  if (peer->uAddrType >= MV_ADDR_TYPES) {
    if (m_uMainType < MV_ADDR_TYPES) {
      if (peer->uAddrTrying == MV_ADDR_TYPE_NONE) PostOwn(MV_SOCK_MSG_CONNECT_PEER, peer->uSock, 0);
    } else if (m_uMainTrying == MV_ADDR_TYPE_NONE) {
      PostOwn(MV_SOCK_MSG_CONNECT_MAIN, 0, 0);
    }
    return -1;
  }
  // When the peer's addrSeen differs from this side's main address, a header carrying the main
  // address goes in front. It is written into the free space before the data, so callers must
  // leave at least MV_RELAY_HEADER_SIZE bytes there. Offset drops and length grows by that size,
  // so the end of the packet stays put.
  if (!SameAddr(peer->addrSeen, m_addrMain)) {
    if (packet->offset < MV_RELAY_HEADER_SIZE || packet->offset > packet->size ||
        packet->length > packet->size - packet->offset) {
      return -1;
    }
    packet->offset -= MV_RELAY_HEADER_SIZE;
    packet->length += MV_RELAY_HEADER_SIZE;
    mvRelayHeaderWrite(packet->data + packet->offset, &m_addrMain);
  }
  const int32_t r = m_types[peer->uAddrType].driver->Send(&peer->addrDst, packet, &peer->addrTarget, peer->uHole);
  if (r < 1) mvDebugTrace("CMVSocketProc::SendAtClient: failed");
  // Stamped even when the driver failed, so the silence measured in Ctrl also covers attempts that
  // didn't get out.
  peer->uLastSend = m_uSecond;
  return r;
}

// ---- remembered senders ----

void CMVSocketProc::StrayAdd(uint32_t type, const MV_ADDR* main, const MV_ADDR* from) {
  // One pass both expires old entries and looks for the sender. The entry is then appended at the
  // tail with a fresh stamp, which keeps the list ordered by age with the oldest at the head.
  MV_STRAY* same = nullptr;
  for (MV_LIST_NODE* n = m_strays.head; n != nullptr;) {
    // Read before the node can move to the free list, where its next pointer is no longer that of
    // this list.
    MV_LIST_NODE* next = n->next;
    // The plain cast holds only while link is the first member of MV_STRAY.
    auto* s = reinterpret_cast<MV_STRAY*>(n);
    // An entry whose age equals the limit is kept; it goes one second later.
    if (Since(m_uSecond, s->uStamp) > timing.strayAgeSec) {
      mvListRemove(&m_strays, n);
      mvListAppend(&m_strayFree, n);
    } else if (same == nullptr && SameAddr(s->addrMain, *main)) {
      same = s;
    }
    n = next;
  }
  if (same != nullptr) {
    mvListRemove(&m_strays, &same->link);
  } else {
    MV_LIST_NODE* n = mvListPopHead(&m_strayFree);
    if (n == nullptr) n = mvListPopHead(&m_strays);  // the oldest makes room
    same = reinterpret_cast<MV_STRAY*>(n);
    same->addrMain = *main;
  }
  same->uAddrType = type;
  same->addrFrom = *from;
  same->uStamp = m_uSecond;
  mvListAppend(&m_strays, &same->link);
}

// Expires old entries on the way, like StrayAdd. A match is used once and returned to the free
// list, so a later PeerAdd needs a new packet to find a path this way.
void CMVSocketProc::StrayMatch(const MV_ADDR* addr) {
  for (MV_LIST_NODE* n = m_strays.head; n != nullptr;) {
    MV_LIST_NODE* next = n->next;
    auto* s = reinterpret_cast<MV_STRAY*>(n);
    const bool stale = Since(m_uSecond, s->uStamp) > timing.strayAgeSec;
    if (!stale && SameAddr(s->addrMain, *addr)) {
      if (s->uAddrType < MV_ADDR_TYPES) m_connect->SockConnectFast(s->uAddrType, &s->addrMain, &s->addrFrom, 1);
      mvListRemove(&m_strays, n);
      mvListAppend(&m_strayFree, n);
    } else if (stale) {
      mvListRemove(&m_strays, n);
      mvListAppend(&m_strayFree, n);
    }
    n = next;
  }
}

void CMVSocketProc::StrayClear() {
  while (MV_LIST_NODE* n = mvListPopHead(&m_strays)) mvListAppend(&m_strayFree, n);
}

// ---- select thread ----

void CMVSocketProc::ThreadProc() {
  // Kept by the thread itself, so the first timer pass comes one timing.secondMs after the start.
  uint64_t lastTick = brisca::GetTickCount64();
  MV_SEL_ENTRY table[MV_SOCK_PROC_SELECT_MAX];
  pollfd fds[MV_SOCK_PROC_SELECT_MAX + 1];
  uint32_t index[MV_SOCK_PROC_SELECT_MAX + 1];
  while (Running()) {
    uint32_t count;
    int msgFd;
    {
      // The table is copied so that poll and the driver calls run without the lock, and other
      // threads can register sockets or send meanwhile. The copy may be out of date by the time
      // events are handled.
      std::lock_guard<std::recursive_mutex> lock(m_cs);
      count = m_uSelCount;
      std::memcpy(table, m_sel, sizeof(MV_SEL_ENTRY) * count);
      msgFd = m_msgSocket;
    }
    if (msgFd < 0) break;
    nfds_t n = 0;
    fds[n++] = pollfd{msgFd, POLLIN, 0};
    for (uint32_t i = 0; i < count; ++i) {
      short ev = 0;
      if (table[i].uFlags & MV_SEL_READ) ev |= POLLIN;
      if (table[i].uFlags & MV_SEL_WRITE) ev |= POLLOUT;
      if (ev == 0) continue;
      // Entries without read or write flags are skipped and slot 0 belongs to the message socket,
      // so positions in fds and table differ; this maps one back to the other.
      index[n] = i;
      fds[n++] = pollfd{static_cast<int>(table[i].hSocket), ev, 0};
    }
    const uint64_t now = brisca::GetTickCount64();
    const uint64_t elapsed = now - lastTick;
    // Poll sleeps only for what is left of the current second: with secondMs 1000 and 300 elapsed
    // it waits 700, and with 1200 elapsed it returns at once.
    const int wait = elapsed >= timing.secondMs ? 0 : static_cast<int>(timing.secondMs - elapsed);
    const int r = poll(fds, n, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      mvLogOut(0, "SocketProc::ThreadProc, select failed, errno=%d", errno);
      // Without a pause, an error that persists would make this loop spin at full speed.
      std::this_thread::sleep_for(std::chrono::milliseconds(timing.selectFailSleepMs));
      continue;
    }
    if (!Running()) break;
    const uint64_t after = brisca::GetTickCount64();
    // At most one tick is run per pass and missed ones aren't made up: after a stall of 3500 ms
    // with secondMs 1000, m_uSecond advances by 1. It counts ticks, not exact time.
    if (after - lastTick >= timing.secondMs) {
      lastTick = after;
      SecondTick();
    }
    if (fds[0].revents & (POLLIN | POLLERR)) {
      if (MessageProc() == 0) break;
    }
    const uint32_t tick = brisca::GetTickCount();
    // Begin and end use the same condition so they stay paired. r counts the message socket too,
    // so a pass can open and close without a packet.
    if (m_owner != nullptr && r > 0) m_owner->RecvPassBegin();
    for (nfds_t i = 1; i < n; ++i) {
      const short re = fds[i].revents;
      if (re == 0 || (re & POLLNVAL)) continue;
      uint32_t mask = 0;
      // Errors and hang-ups are presented as readable, so the driver meets the failure when it
      // reads. The mask below lets this through even for a socket registered only for writing.
      if (re & (POLLIN | POLLERR | POLLHUP)) mask |= MV_SEL_READ;
      if (re & POLLOUT) mask |= MV_SEL_WRITE;
      const MV_SEL_ENTRY& e = table[index[i]];
      mask &= e.uFlags | (re & (POLLERR | POLLHUP) ? MV_SEL_READ : 0);
      if (mask == 0 || !StillRegistered(e)) continue;
      IMVSocketDriv* d = DriverOfType(e.uAddrType);
      if (d != nullptr) d->SelectProc(e.hSocket, mask, e.uParam, tick);
    }
    if (m_owner != nullptr && r > 0) m_owner->RecvPassEnd();
  }
}

bool CMVSocketProc::StillRegistered(const MV_SEL_ENTRY& e) {
  // A socket removed (and its number perhaps reused) since the poll began is not the driver's any more.
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  for (uint32_t i = 0; i < m_uSelCount; ++i) {
    if (m_sel[i].hSocket == e.hSocket && m_sel[i].uAddrType == e.uAddrType) return true;
  }
  return false;
}

void CMVSocketProc::SecondTick() {
  const uint32_t tick = brisca::GetTickCount();
  m_drivers[MV_DRIV_UDP4]->TimerProc(tick);
  m_drivers[MV_DRIV_UDP6]->TimerProc(tick);
  m_drivers[MV_DRIV_TCP]->TimerProc(tick);
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  ++m_uSecond;
  if (m_connect->SockConnectTimer(nullptr) != 0) {
    for (MV_LIST_NODE* n = m_pending.head; n != nullptr;) {
      MV_LIST_NODE* next = n->next;
      MV_PEER* p = PeerOf(n, offsetof(MV_PEER, pendLink));
      if (m_connect->SockConnectTimer(p) != 0) mvListRemove(&m_pending, n);
      n = next;
    }
    UdpProbe();
  }
}

void CMVSocketProc::UdpProbe() {
  // Zero turns probing off and must be tested first, as it would also be the divisor. With a value
  // of 10, this goes on at seconds 10, 20, 30.
  if (timing.probeEverySec == 0 || m_uSecond % timing.probeEverySec != 0) return;
  const MV_ADDR_TYPE_ENTRY& udp4 = m_types[MV_ADDR_TYPE_UDP4];
  if (udp4.uStatus != MV_ADDR_STATUS_READY || udp4.uTryLimit > kTryLimitNever) return;
  for (MV_LIST_NODE* n = m_peers.head; n != nullptr; n = n->next) {
    MV_PEER* p = PeerOf(n, offsetof(MV_PEER, link));
    // Only peers running on this TCP type are probed over UDP4; the probe goes out beside the TCP
    // path and doesn't change the peer's type.
    if (p->uAddrType != MV_ADDR_TYPE_TCP4_V4) continue;
    // The wait grows with each probe: with a base of 30 the first needs 30 seconds, the second 60
    // more, the third 90 more. It is checked only on probing seconds, so the real gap can be
    // longer.
    if (Since(m_uSecond, p->uProbeStamp) < (p->uProbeCount + 1) * timing.probeBaseSec) continue;
    p->uProbeStamp = m_uSecond;
    ++p->uProbeCount;
    uint8_t zeros[MV_PACKET_MIN] = {};
    MV_BUF b{zeros, 0, sizeof(zeros), sizeof(zeros), 0};
    udp4.driver->Send(&p->addrMain, &b, &p->addrTarget, p->uHole);
  }
}

// A result of 0 ends the select thread, so datagrams that are merely unusable return 1 and are
// ignored.
uint32_t CMVSocketProc::MessageProc() {
  uint8_t buf[kMsgMax];
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  int fd;
  {
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    fd = m_msgSocket;
  }
  const ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 1;
    mvLogOut(0, "SocketProc::MessageProc, Receive msg failed, errno=%d", errno);
    return 0;
  }
  // Other programs on the machine can send to a loopback port. Real messages are sent from the
  // message socket to itself, so the sender must equal its own address and port.
  if (len < sizeof(from) || from.sin_family != AF_INET || from.sin_addr.s_addr != m_addrMsg.ip[3] ||
      ntohs(from.sin_port) != m_addrMsg.port) {
    return 1;
  }
  if (n != static_cast<ssize_t>(sizeof(MV_SOCK_MSG))) return 1;
  MV_SOCK_MSG msg;
  // The byte buffer has no alignment suited to the structure, so the message is copied out instead
  // of being read through a cast pointer.
  std::memcpy(&msg, buf, sizeof(msg));
  if (msg.uTarget < MV_ADDR_TYPES) {
    // Called without m_cs, like the other driver calls made from this thread.
    m_types[msg.uTarget].driver->MessageProc(msg.uCode, msg.uParam1, msg.uParam2);
    return 1;
  }
  // Wake messages end here. Their arrival has already interrupted the poll, which is all they are
  // for, so kMsgWake must be neither a valid address type nor MV_SOCK_MSG_PROC.
  if (msg.uTarget != MV_SOCK_MSG_PROC) return 1;
  switch (msg.uCode) {
    case MV_SOCK_MSG_CONNECT_PEER: {
      std::lock_guard<std::recursive_mutex> lock(m_cs);
      if (msg.uParam1 == 0) return 1;
      // The message carries a handle, not a pointer, because the peer may have been freed since it
      // was posted. If none matches, the request lapses; the first match is the only one tried.
      for (MV_LIST_NODE* p = m_peers.head; p != nullptr; p = p->next) {
        MV_PEER* peer = PeerOf(p, offsetof(MV_PEER, link));
        if (peer->uSock != msg.uParam1) continue;
        if (m_connect->SockConnectTry(peer) == 0) PendingAdd(peer);
        break;
      }
      return 1;
    }
    case MV_SOCK_MSG_CONNECT_MAIN: {
      std::lock_guard<std::recursive_mutex> lock(m_cs);
      m_connect->SockConnectTry(nullptr);
      return 1;
    }
    case MV_SOCK_MSG_EVENT_CONNECT:
    case MV_SOCK_MSG_EVENT_CONNECT_MAIN:
      // No lock is held in this case, so the owner is free to take its own and call back in.
      if (m_owner != nullptr) m_owner->SockEventConnect(msg.uParam1, msg.uParam2);
      return 1;
    // The stop message has no case of its own and arrives here, as does any unknown code; both end
    // the thread.
    default:
      return 0;
  }
}
