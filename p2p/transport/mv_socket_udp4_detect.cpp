// NAT age detection. Client role: a second socket asks the server for a
// DetectReply after the probed idle time; an answer that still comes through
// the NAT gives NatKeep. Server role: the delayed replies, queued.
// Everything here runs under the driver's lock.
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_socket_packets.h"
#include "p2p/transport/mv_socket_udp4.h"
#include "p2p/transport/mv_trace.h"

namespace {

// The client tries idle times of 60, 55, 50 and so on down to 15 seconds; reaching 10 ends the
// search without another probe.
constexpr uint32_t kProbeFirstSec = 60;
constexpr uint32_t kProbeStepSec = 5;
constexpr uint32_t kProbeMarginSec = 5;
constexpr uint32_t kProbeLastSec = 10;
constexpr uint32_t kDelayMaxSec = 120;  // longer DetectRequests are refused
constexpr uint32_t kQueueMin = 256;
constexpr uint32_t kDrainMax = 16;      // datagrams read from the detect socket per second

}  // namespace

// Returns 0 only when the detect socket can't be opened or bound. Having nothing to detect, or a
// detection already running, counts as success.
uint32_t CMVSocketUDP4::DetectInit() {
  if (m_server != 0) {
    if (m_ownKind == MV_UDP4_KIND_PUBLIC) DetectClean();
    return 1;
  }
  if (m_detectFd >= 0 || m_ownKind == MV_UDP4_KIND_PUBLIC || m_svrKind != MV_UDP4_KIND_PUBLIC) return 1;
  const int fd = m_io->Socket(AF_INET, SOCK_DGRAM);
  if (fd < 0) {
    mvLogOut(0, "CMVSocketUDP4::DetectInit, Open detect socket failed");
    return 0;
  }
  sockaddr_in sa{};
  // Port 0 gives this socket a port of its own and so a separate NAT mapping, which session
  // traffic on the main socket doesn't keep alive.
  const MV_ADDR bindTo = mvUdp4ToAddr(MV_UDP4_ADDR{m_own.ip, 0, 0});
  mvAddrToSockIn4(&bindTo, &sa);
  if (m_io->Bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    const int err = m_io->Errno();
    m_io->Close(fd);
    mvLogOut(0, "CMVSocketUDP4::DetectInit, Bind detect socket failed, err=%d, IP=%u.%u.%u.%u", err,
             MV_IP4_ARGS(m_own.ip));
    return 0;
  }
  // These fields are set before DetectSend, which reads the descriptor and the idle time from
  // them.
  m_detectFd = fd;
  m_detectKeep = kProbeFirstSec;
  m_detectTick = m_tick;
  DetectSend();
  return 1;
}

void CMVSocketUDP4::DetectSend() {
  // A new number for each probe, so a late reply to an earlier one no longer matches in
  // DetectReceive.
  ++m_detectSeq;
  uint8_t p[sizeof(MV_UDP4_PKT_DETECT)] = {};
  mvUdp4PutHead(p, MV_UDP4_ACT_DetectRequest, 0);
  mvPutBE32(p + offsetof(MV_UDP4_PKT_DETECT, seq), m_detectSeq);
  // Asks for 5 seconds more than the idle time being tested: for 60 the server waits 65, so a
  // reply shows the mapping outlived 60.
  mvPutBE32(p + offsetof(MV_UDP4_PKT_DETECT, delay), m_detectKeep + kProbeMarginSec);
  if (!mvIsSendableIPv4(m_svr.ip)) return;
  sockaddr_in sa{};
  const MV_ADDR to = mvUdp4ToAddr(m_svr);
  mvAddrToSockIn4(&to, &sa);
  if (m_io->SendTo(m_detectFd, p, sizeof(p), reinterpret_cast<sockaddr*>(&sa), sizeof(sa), 0) < 1) {
    mvDebugTrace("SocketUDP4::SockSend, errno=%d, m_hSocket=%u, uSize=%u, Addr=%u.%u.%u.%u:%u", m_io->Errno(),
                 static_cast<unsigned>(m_detectFd), static_cast<unsigned>(sizeof(p)), MV_IP4_ARGS(m_svr.ip),
                 m_svr.port);
  }
}

// Returns 1 for the awaited reply, 0 for a datagram that proves nothing, after which the caller
// reads on, and -1 when there is nothing usable to read. Poll has a timeout of 0, so the timer
// never waits here.
int32_t CMVSocketUDP4::DetectReceive() {
  pollfd pfd{m_detectFd, POLLIN, 0};
  const int r = m_io->Poll(&pfd, 1, 0);
  if (r < 0) {
    mvLogOut(0, "SocketUDP4::DetectReceive, select failed, errno=%d", m_io->Errno());
    return -1;
  }
  // POLLERR goes on to RecvFrom as well, because reading fetches and clears the pending socket
  // error.
  if (r == 0 || (pfd.revents & (POLLIN | POLLERR)) == 0) return -1;
  uint8_t p[64];
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  const ssize_t n = m_io->RecvFrom(m_detectFd, p, sizeof(p), reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < static_cast<ssize_t>(sizeof(MV_UDP4_PKT_DETECT))) return -1;
  // Only the server knows this socket's mapping: anything else proves nothing.
  if (len < sizeof(sa) || sa.sin_family != AF_INET || sa.sin_addr.s_addr != m_svr.ip ||
      ntohs(sa.sin_port) != m_svr.port) {
    return 0;
  }
  if (p[1] != MV_UDP4_ACT_DetectReply || mvGetBE32(p + offsetof(MV_UDP4_PKT_DETECT, seq)) != m_detectSeq) return 0;
  return 1;
}

void CMVSocketUDP4::DetectTimerProc(uint32_t tick) {
  if (m_server != 0) {
    for (MV_LIST_NODE* n = m_detects.head; n != nullptr;) {
      // Saved first, since moving the record to the free list relinks the node. The cast below
      // relies on link being the first member.
      MV_LIST_NODE* next = n->next;
      auto* d = reinterpret_cast<MV_UDP4_DETECT*>(n);
      // The unsigned difference stays right when the tick wraps: from 0xFFFFFF00 to 0x100 it is
      // 512 ms.
      if (tick - d->tick >= d->delayMs) {
        uint8_t p[sizeof(MV_UDP4_PKT_DETECT)] = {};
        mvUdp4PutHead(p, MV_UDP4_ACT_DetectReply, 0);
        mvPutBE32(p + offsetof(MV_UDP4_PKT_DETECT, seq), d->seq);
        SendCtl(p, sizeof(p), d->addr);
        mvListRemove(&m_detects, n);
        mvListAppend(&m_detectFree, n);
      }
      n = next;
    }
    return;
  }
  if (m_svrKind != MV_UDP4_KIND_PUBLIC || m_detectFd < 0) return;
  int32_t r = 0;
  // Reads past stray datagrams, but at most 16 per call, so a flood can't hold the timer and the
  // lock.
  for (uint32_t i = 0; i < kDrainMax && r == 0; ++i) r = DetectReceive();
  if (r == 1) {
    m_natInfo = 1;
    // Has to be copied before DetectClean, which sets m_detectKeep to 0.
    m_natKeep = m_detectKeep;
    SendLoopRequest();
    DetectClean();
    mvDebugTrace("SocketUDP4::DetectTimerProc, NAT age detect finish, NatKeep=%u", m_natKeep);
    mvLogOut(3, "SocketUDP4::DetectTimerProc, NAT age detect finish, NatKeep=%u", m_natKeep);
    return;
  }
  if (tick - m_detectTick < (m_detectKeep + kProbeMarginSec) * 1000) return;
  mvDebugTrace("SocketUDP4::DetectTimerProc, NAT age detect timeout, NatKeep=%u", m_detectKeep);
  mvLogOut(3, "SocketUDP4::DetectTimerProc, NAT age detect timeout, NatKeep=%u", m_detectKeep);
  if (m_detectKeep > kProbeLastSec) {
    m_detectKeep -= kProbeStepSec;
    // From 15 the step reaches 10 and the search stops; m_natInfo and m_natKeep keep their values.
    // The closed socket makes later timer calls return early.
    if (m_detectKeep <= kProbeLastSec) {
      m_detectKeep = kProbeLastSec;
      DetectClean();
      return;
    }
  }
  m_detectTick = tick;
  DetectSend();
}

void CMVSocketUDP4::DetectClean() {
  if (m_server != 0) {
    while (MV_LIST_NODE* n = mvListPopHead(&m_detects)) delete reinterpret_cast<MV_UDP4_DETECT*>(n);
    while (MV_LIST_NODE* n = mvListPopHead(&m_detectFree)) delete reinterpret_cast<MV_UDP4_DETECT*>(n);
    // Goes back to 0 with the records, as ActDetectRequest limits new allocations by this count.
    m_detectCount = 0;
    return;
  }
  mvDebugTrace("SocketUDP4::DetectClean");
  if (m_detectFd >= 0) m_io->Close(m_detectFd);
  m_detectFd = -1;
  m_detectKeep = 0;
  m_detectTick = 0;
  m_detectSeq = 0;
}

// Reads seq and delay without checking the length, so the minimum size in the action table has to
// cover the whole packet.
void CMVSocketUDP4::ActDetectRequest(const uint8_t* p, uint32_t, const MV_UDP4_ADDR& from, Outbox&) {
  if (m_server == 0) return;
  if (++m_loopCount > m_loopLimit) return;
  const uint32_t delaySec = mvGetBE32(p + offsetof(MV_UDP4_PKT_DETECT, delay));
  // The upper bound also keeps the conversion to milliseconds small: 120 seconds become 120000.
  if (delaySec == 0 || delaySec > kDelayMaxSec) return;
  MV_UDP4_DETECT* d = reinterpret_cast<MV_UDP4_DETECT*>(mvListPopHead(&m_detectFree));
  if (d == nullptr) {
    // Caps the records at m_size but not below 256: a size of 100 allows 256, a size of 1000
    // allows 1000. Sent records are reused, not freed.
    if (m_detectCount >= std::max(m_size, kQueueMin)) return;
    d = new (std::nothrow) MV_UDP4_DETECT{};
    if (d == nullptr) return;
    ++m_detectCount;
  }
  // Every field is set anew because a record from the free list still holds its last request.
  d->addr = from;
  d->seq = mvGetBE32(p + offsetof(MV_UDP4_PKT_DETECT, seq));
  d->delayMs = delaySec * 1000;
  d->tick = m_tick;
  mvListAppend(&m_detects, &d->link);
  // Echoes the request at once with its action unchanged. DetectReceive answers 0 to it, since
  // only a DetectReply counts as proof.
  SendCtl(p, sizeof(MV_UDP4_PKT_DETECT), from);
}
