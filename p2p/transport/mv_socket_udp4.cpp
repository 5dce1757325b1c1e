#include "p2p/transport/mv_socket_udp4.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_trace.h"

namespace {

constexpr uint32_t kRecvBuffer = 2048;
// What remains is at least 5 bytes long, so SelectProc may read byte 1 without a length check of
// its own.
constexpr uint32_t kDropAtMost = 4;  // datagrams of this size or less are dropped

}  // namespace

CMVSocketUDP4::CMVSocketUDP4(IMVNetIo* io) : m_io(io) {
  mvListInit(&m_holes);
  mvListInit(&m_detectFree);
  mvListInit(&m_detects);
}

CMVSocketUDP4::~CMVSocketUDP4() {
  Clean();
  mvHashFree(&m_holeHash);
}

// Must run without m_cs held: a callback that came back into Send would lock the non-recursive
// mutex a second time. The result of Receive matters to SelectProc, which refreshes the client
// record only on 1; without m_proc nothing is delivered and the result is 0.
uint32_t CMVSocketUDP4::Flush(const Outbox& out) {
  if (m_proc == nullptr) return 0;
  uint32_t r = 0;
  if (out.post) m_proc->PostMessage(MV_ADDR_TYPE_UDP4, 0, out.postP1, 0);
  if (out.addrUpdate) m_proc->OnAddrUpdate(MV_ADDR_TYPE_UDP4, &out.addr, 0);
  if (out.recv) {
    // The receive buffer belongs to the select thread, the only caller that hands packets up.
    MV_BUF buf{m_rx.data(), out.recvOffset, static_cast<uint32_t>(m_rx.size()), out.recvLength, 0};
    r = m_proc->Receive(MV_ADDR_TYPE_UDP4, &out.recvFrom, &buf, out.recvPeriod);
  }
  if (out.connect) m_proc->OnConnect(MV_ADDR_TYPE_UDP4, &out.connectPeer, out.connectAction);
  return r;
}

// ---- life cycle ----

uint32_t CMVSocketUDP4::Initialize(IMVSocketProc* proc, uint32_t server, uint32_t size, uint32_t) {
  std::lock_guard<std::mutex> lock(m_cs);
  m_proc = proc;
  m_server = server;
  m_size = size;
  m_rx.assign(kRecvBuffer, 0);
  if (server != 0) {
    // Control requests allowed per timer call: a size of 5000 gives 500, while a size of 1000
    // would give 100 and is raised to 128. TimerProc sets the count back to 0.
    m_loopLimit = std::max<uint32_t>(size / 10, 128);
    m_loopCount = 0;
    if (ServerInit() == 0 || DetectInit() == 0) {
      mvDebugTrace("CMVSocketUDP4::Initialize, DetectInit failed");
      return 0;
    }
  } else if (HoleInit() == 0) {
    mvDebugTrace("CMVSocketUDP4::Initialize, HoleInit failed");
    return 0;
  }
  return 1;
}

// Role, size and m_proc survive, and DetectClean needs the role to pick its branch. The receive
// buffer is emptied, so another Initialize is needed before packets can be received again.
void CMVSocketUDP4::Clean() {
  std::lock_guard<std::mutex> lock(m_cs);
  DetectClean();
  HoleClean();
  ServerClean();
  SockClose();
  m_enabled = 0;
  m_svr = MV_UDP4_ADDR{};
  m_pub = MV_UDP4_ADDR{};
  m_loopTries = m_loopSecond = 0;
  std::memset(m_pxy, 0, sizeof(m_pxy));
  m_natInfo = 0;
  m_natKeep = 10;  // as constructed: a later Enable must not loop every second
  m_natType = m_symmetRute = m_sameIp = m_portStart = m_portRange = 0;
  m_rx.clear();
  m_rx.shrink_to_fit();
}

// Works in separate locked steps so that the calls into m_proc happen between them, unlocked.
// Asking for the state the driver is already in returns 1 and changes nothing; 0 means the socket
// could not be opened.
uint32_t CMVSocketUDP4::Enable(uint32_t type, uint32_t flag) {
  mvDebugTrace("CMVSocketUDP4::Enable, uAddrType=%u, uFlag=%u", type, flag);
  if (flag != 0) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(m_cs);
      if (m_enabled != 0) return 1;
      if (m_fd < 0 && SockOpen() == 0) return 0;
      // Derived again here because SockOpen has replaced m_own with the address the socket is
      // really bound to.
      m_ownKind = mvIsPublicIPv4(m_own.ip) ? MV_UDP4_KIND_PUBLIC : MV_UDP4_KIND_PRIVATE;
      fd = m_fd;
    }
    if (m_proc != nullptr) m_proc->RegisterSocket(MV_ADDR_TYPE_UDP4, static_cast<MV_SOCK_FD>(fd), MV_SEL_READ, 0);
    Outbox out;
    {
      std::lock_guard<std::mutex> lock(m_cs);
      GetPubAddrInit(out);
      if (m_server == 0) {
        m_loopTries = 0;
        LoopTimer();
      }
      m_enabled = 1;
    }
    // Comes after m_enabled is set: MessageProc discards a report with p1 = 1 while the driver
    // still counts as disabled.
    Flush(out);
    return 1;
  }
  int fd;
  {
    std::lock_guard<std::mutex> lock(m_cs);
    if (m_enabled == 0) return 1;
    // Cleared before the report with p1 = 0 is posted, for MessageProc drops a report that
    // disagrees with m_enabled. Send also refuses packets from here on.
    m_enabled = 0;
    fd = m_fd;
    // A leftover address would make GetPubAddrInit return at its first check on the next Enable,
    // without a report or a request to the server.
    m_pub = MV_UDP4_ADDR{};
    m_loopTries = 0;
    m_loopSecond = m_seconds;
  }
  if (m_proc != nullptr) {
    m_proc->PostMessage(MV_ADDR_TYPE_UDP4, 0, 0, 0);
    // The registration is withdrawn before SockClose. Closing first would leave a watched
    // descriptor number that the system may already have given to another socket.
    if (fd >= 0) m_proc->RegisterSocket(MV_ADDR_TYPE_UDP4, static_cast<MV_SOCK_FD>(fd), 0, 0);
  }
  std::lock_guard<std::mutex> lock(m_cs);
  SockClose();
  return 1;
}

// The kind derived here steers Send, GetPubAddrInit and the NAT age detection, so address and kind
// have to change together under the lock.
uint32_t CMVSocketUDP4::SetSvrAddr(const MV_ADDR* addr) {
  if (addr == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_cs);
  m_svr = mvUdp4FromAddr(*addr);
  m_svrKind = mvIsPublicIPv4(m_svr.ip) ? MV_UDP4_KIND_PUBLIC : MV_UDP4_KIND_PRIVATE;
  return 1;
}

// SockOpen binds to this address, so it has to be set before Enable opens the socket. Port 0 lets
// the system choose one, which SockOpen then reads back.
uint32_t CMVSocketUDP4::SetOwnAddr(const MV_ADDR* addr) {
  if (addr == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_cs);
  m_own = mvUdp4FromAddr(*addr);
  m_ownKind = mvIsPublicIPv4(m_own.ip) ? MV_UDP4_KIND_PUBLIC : MV_UDP4_KIND_PRIVATE;
  return 1;
}

uint32_t CMVSocketUDP4::GetPubAddr(MV_ADDR* out) {
  if (out == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_cs);
  *out = mvUdp4ToAddr(m_pub);
  return 1;
}


CMVSocketUDP4::NatState CMVSocketUDP4::State() {
  std::lock_guard<std::mutex> lock(m_cs);
  NatState s{};
  s.own = m_own;
  s.svr = m_svr;
  s.pub = m_pub;
  s.ownKind = m_ownKind;
  s.svrKind = m_svrKind;
  s.enabled = m_enabled;
  s.seconds = m_seconds;
  s.loopTries = m_loopTries;
  s.loopSecond = m_loopSecond;
  s.natInfo = m_natInfo;
  s.natKeep = m_natKeep;
  s.natType = m_natType;
  s.symmetRute = m_symmetRute;
  s.sameIp = m_sameIp;
  s.portStart = m_portStart;
  s.portRange = m_portRange;
  s.detecting = m_detectFd >= 0 ? 1 : 0;
  s.detectKeep = m_detectKeep;
  s.detectSeq = m_detectSeq;
  s.detectQueued = 0;
  for (MV_LIST_NODE* n = m_detects.head; n != nullptr; n = n->next) ++s.detectQueued;
  std::memcpy(s.proxy, m_pxy, sizeof(m_pxy));
  return s;
}

// Returns 1 when m_pub is known on return and 0 when the server's answer has to come first. A
// client with a public address of its own uses that at once and still asks the server; a private
// client with a public server can only ask. The caller holds m_cs, so the report goes into out.
uint32_t CMVSocketUDP4::GetPubAddrInit(Outbox& out) {
  if (m_pub.ip != 0) return 1;
  if (m_server == 0) {
    if (m_ownKind == MV_UDP4_KIND_PUBLIC) {
      m_pub = m_own;
      out.post = true;
      out.postP1 = 1;
      SendLoopRequest();
      return 1;
    }
    if (m_svrKind == MV_UDP4_KIND_PUBLIC) {
      SendLoopRequest();
      return 0;
    }
  }
  // Left are the server role and a client whose server is not public: both take their own address
  // as the public one.
  m_pub = m_own;
  out.post = true;
  out.postP1 = 1;
  return 1;
}

// ---- sockets ----

uint32_t CMVSocketUDP4::SockOpen() {
  mvDebugTrace("CMVSocketUDP4::SockOpen");
  const int fd = m_io->Socket(AF_INET, SOCK_DGRAM);
  if (fd < 0) {
    mvLogOut(0, "SocketUDP4::SockOpen, Open socket failed");
    return 0;
  }
  const uint32_t ip = m_own.ip;
  // The server role gets four times the client's buffers: 256 KiB against 64 KiB for sending, 512
  // KiB against 128 KiB for receiving.
  const int sndbuf = m_server != 0 ? 262144 : 65536;
  const int rcvbuf = m_server != 0 ? 524288 : 131072;
  const char* fail = nullptr;
  if (m_io->SetSockOpt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)) != 0) {
    fail = "SocketUDP4::SockOpen, set send buffer size failed, errno=%d, IP=%u.%u.%u.%u";
  } else if (m_io->SetSockOpt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) != 0) {
    fail = "SocketUDP4::SockOpen, set recv buffer size failed, errno=%d, IP=%u.%u.%u.%u";
  } else {
    sockaddr_in sa{};
    const MV_ADDR own = mvUdp4ToAddr(m_own);
    mvAddrToSockIn4(&own, &sa);
    if (m_io->Bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      fail = "SocketUDP4::SockOpen, Bind socket failed, errno=%d, IP=%u.%u.%u.%u";
    } else {
      socklen_t len = sizeof(sa);
      if (m_io->GetSockName(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) {
        fail = "SocketUDP4::SockOpen, getsockname failed, errno=%d, IP=%u.%u.%u.%u";
      } else {
        // Reads back what bind chose, so a requested port 0 becomes the real port that the loop
        // check in SockReceive compares with. The IP stays in network order, the port is kept in
        // host order.
        m_own.ip = sa.sin_addr.s_addr;
        m_own.port = ntohs(sa.sin_port);
      }
    }
  }
  if (fail != nullptr) {
    // Errno is read before Close, which could overwrite it. m_fd is still unset here, so a failed
    // open leaves no descriptor behind.
    mvLogOut(0, fail, m_io->Errno(), MV_IP4_ARGS(ip));
    m_io->Close(fd);
    return 0;
  }
  m_fd = fd;
  return 1;
}

void CMVSocketUDP4::SockClose() {
  if (m_fd < 0) return;
  mvDebugTrace("CMVSocketUDP4::SockClose");
  m_io->Close(m_fd);
  m_fd = -1;
}

// Gives the length, or -1 for errors, datagrams that are too short, senders that are not IPv4 and
// packets from the driver's own address. The caller can't tell these apart and just drops the
// pass.
int32_t CMVSocketUDP4::SockReceive(uint8_t* buf, uint32_t cap, MV_UDP4_ADDR* from) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  const ssize_t n = m_io->RecvFrom(m_fd, buf, cap, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n > static_cast<ssize_t>(kDropAtMost) && len >= sizeof(sa) && sa.sin_family == AF_INET) {
    *from = MV_UDP4_ADDR{sa.sin_addr.s_addr, ntohs(sa.sin_port), 0};
    if (mvUdp4Same(*from, m_own)) {
      mvDebugTrace("SocketUDP4::SockReceive, loop data !");
      return -1;
    }
    return static_cast<int32_t>(n);
  }
  mvDebugTrace("SocketUDP4::SockReceive, errno=%d", n < 0 ? m_io->Errno() : 0);
  return -1;
}

int32_t CMVSocketUDP4::SockSend(const uint8_t* data, uint32_t size, const MV_UDP4_ADDR& to, uint32_t ttl) {
  if (m_fd < 0 || !mvIsSendableIPv4(to.ip)) return -1;
  sockaddr_in sa{};
  const MV_ADDR dst = mvUdp4ToAddr(to);
  mvAddrToSockIn4(&dst, &sa);
  const ssize_t n = m_io->SendTo(m_fd, data, size, reinterpret_cast<sockaddr*>(&sa), sizeof(sa), ttl);
  if (n < 1) {
    mvDebugTrace("SocketUDP4::SockSend, errno=%d, m_hSocket=%u, uSize=%u, Addr=%u.%u.%u.%u:%u", m_io->Errno(),
                 static_cast<unsigned>(m_fd), size, MV_IP4_ARGS(to.ip), to.port);
  } else if (ttl != 0) {
    mvDebugTrace("SocketUDP4::SockSend with TTL, m_hSocket=%u, uSize=%u, Addr=%u.%u.%u.%u:%u",
                 static_cast<unsigned>(m_fd), size, MV_IP4_ARGS(to.ip), to.port);
    mvLogOut(3, "SocketUDP4::SockSend with TTL, m_hSocket=%u, uSize=%u, Addr=%u.%u.%u.%u:%u",
             static_cast<unsigned>(m_fd), size, MV_IP4_ARGS(to.ip), to.port);
  }
  return static_cast<int32_t>(n);
}

int32_t CMVSocketUDP4::SendCtl(const uint8_t* data, uint32_t size, const MV_UDP4_ADDR& to) {
  return SockSend(data, size, to, 0);
}

// Writes the header into the bytes just before the payload, which avoids a copy but overwrites
// what the caller had there. With less room than the header needs, the payload goes out plain.
// Offset and length of buf stay as they were.
int32_t CMVSocketUDP4::SendTunnel(MV_BUF* buf, const MV_UDP4_ADDR& to, uint32_t ttl) {
  uint8_t* p = buf->data + buf->offset;
  if (buf->offset < sizeof(MV_UDP4_PKT_TUNNEL)) return SockSend(p, buf->length, to, ttl);
  uint8_t* h = p - sizeof(MV_UDP4_PKT_TUNNEL);
  mvUdp4PutHead(h, MV_UDP4_ACT_DataTunnel, 0);
  mvUdp4PutAddr(h + offsetof(MV_UDP4_PKT_TUNNEL, from), m_pub);
  return SockSend(h, buf->length + static_cast<uint32_t>(sizeof(MV_UDP4_PKT_TUNNEL)), to, ttl);
}

int32_t CMVSocketUDP4::Send(const MV_ADDR* addr, MV_BUF* buf, const MV_ADDR* via, uint32_t flag) {
  if (addr == nullptr || buf == nullptr || buf->data == nullptr || buf->length == 0) return -1;
  // Written as a subtraction so that a huge length can't wrap around: with size 100 and offset 40,
  // any length above 60 is refused.
  if (buf->offset > buf->size || buf->length > buf->size - buf->offset) return -1;
  Outbox out;
  int32_t r = -1;
  {
    std::lock_guard<std::mutex> lock(m_cs);
    if (m_enabled == 0) return -1;
    const MV_UDP4_ADDR to = mvUdp4FromAddr(*addr);
    if (!IsClientBehindPublicServer()) {
      r = SockSend(buf->data + buf->offset, buf->length, to, 0);
    } else if (mvIsPublicIPv4(to.ip) && (m_pub.ip != 0 || GetPubAddrInit(out) != 0)) {
      if (mvUdp4Same(to, m_svr)) {
        m_loopSecond = m_seconds;
        r = SendTunnel(buf, to, 0);
      } else {
        // A peer with the same public IP sits behind the same NAT, so it is routed by the private
        // rules.
        const MV_UDP4_ROUTE route = to.ip == m_pub.ip ? RoutePrivate(to, via) : RoutePublic(to, via, flag);
        if (route.bits & MV_UDP4_ROUTE_SEND) {
          // A packet that expires after four hops can open a mapping in a nearby NAT without
          // reaching a distant peer.
          const uint32_t ttl = (route.bits & MV_UDP4_ROUTE_TTL) ? 4 : 0;
          r = (route.bits & MV_UDP4_ROUTE_TUNNEL) ? SendTunnel(buf, route.to, ttl)
                                                  : SockSend(buf->data + buf->offset, buf->length, route.to, ttl);
        }
      }
    }
  }
  Flush(out);
  return r;
}

// ---- select thread ----

void CMVSocketUDP4::SelectProc(MV_SOCK_FD socket, uint32_t mask, uint32_t, uint32_t tick) {
  Outbox out;
  {
    std::lock_guard<std::mutex> lock(m_cs);
    if (m_fd < 0 || socket != static_cast<MV_SOCK_FD>(m_fd) || (mask & MV_SEL_READ) == 0) {
      mvLogOut(1, "SocketUDP4::SelectProc, Socket or Fd mask not match.");
      return;
    }
    m_tick = tick;
    MV_UDP4_ADDR from{};
    const int32_t n = SockReceive(m_rx.data(), static_cast<uint32_t>(m_rx.size()), &from);
    if (n < 0) return;
    if (m_server != 0) ServerCredit(from, static_cast<uint32_t>(n));
    if (m_rx[1] >= MV_UDP4_ACT_FIRST) {
      Dispatch(m_rx.data(), static_cast<uint32_t>(n), from, out);
    } else {
      RecvPath(from, 0, static_cast<uint32_t>(n), out);
    }
  }
  if (Flush(out) == 1 && m_server != 0 && out.recv) {
    std::lock_guard<std::mutex> lock(m_cs);
    ServerRefresh(mvUdp4FromAddr(out.recvFrom));
  }
}

void CMVSocketUDP4::MessageProc(uint32_t code, uint32_t p1, uint32_t p2) {
  if (code == 1) {
    std::lock_guard<std::mutex> lock(m_cs);
    ServerDeletePort(p1, p2);
    return;
  }
  if (code != 0 || m_proc == nullptr) return;
  // A report that the driver has been enabled or disabled again since is
  // stale: the later Enable posted its own report behind this one.
  MV_ADDR pub;
  {
    std::lock_guard<std::mutex> lock(m_cs);
    if ((p1 != 0) != (m_enabled != 0)) return;
    // Takes the address at delivery, not at posting, so a change in between is reported with its
    // latest value. On a disable report the null pointer below says that there is no address any
    // more.
    pub = mvUdp4ToAddr(m_pub);
  }
  m_proc->OnAddrUpdate(MV_ADDR_TYPE_UDP4, p1 != 0 ? &pub : nullptr, p2);
}

void CMVSocketUDP4::TimerProc(uint32_t tick) {
  std::lock_guard<std::mutex> lock(m_cs);
  // Counts while disabled too, so the seconds stored elsewhere stay comparable across a disable
  // and enable.
  ++m_seconds;
  m_tick = tick;
  if (m_enabled == 0) return;
  if (m_server != 0) {
    m_loopCount = 0;
    ServerSweep();
  } else {
    LoopTimer();
    NatTimer();
  }
  DetectTimerProc(tick);
}
