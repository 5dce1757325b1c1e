/*
 * Drives one non-blocking IPv6 datagram socket. Enable opens it, registers it for read events and
 * posts a state message; SelectProc hands arriving datagrams to the owner, Send writes outgoing
 * ones, and MessageProc reports the address gained or lost. The mutex guards the descriptor and
 * the own address. Initialize has to come before Enable, which refuses to work without an owner.
 */
#include "p2p/transport/mv_socket_udp6.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_relay_header.h"
#include "p2p/transport/mv_trace.h"

namespace {

constexpr uint32_t kRecvBuf = 2048;

// The address bytes are copied as they stand, while the port is held in host order and is swapped
// here.
sockaddr_in6 ToSockaddr(const MV_ADDR& a) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  std::memcpy(&sa.sin6_addr, a.ip, sizeof(sa.sin6_addr));
  sa.sin6_port = htons(a.port);
  return sa;
}

}  // namespace

CMVSocketUDP6::~CMVSocketUDP6() { SockClose(); }

uint32_t CMVSocketUDP6::Initialize(IMVSocketProc* proc, uint32_t server, uint32_t, uint32_t) {
  m_proc = proc;
  m_server = server;
  try {
    m_rx.assign(kRecvBuf, 0);
  } catch (const std::bad_alloc&) {
    Clean();
    return 0;
  }
  return 1;
}

// Swapping with an empty vector gives the memory back, which clear() would not do. SelectProc
// returns early while the buffer is empty.
void CMVSocketUDP6::Clean() { std::vector<uint8_t>().swap(m_rx); }

// Only stores the address. The next SockOpen binds to it and then overwrites it with what the
// socket really got.
uint32_t CMVSocketUDP6::SetOwnAddr(const MV_ADDR* addr) {
  if (addr == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_cs);
  m_own = *addr;
  return 1;
}

uint32_t CMVSocketUDP6::GetOwnAddr(MV_ADDR* out) {
  if (out == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_cs);
  *out = m_own;
  return 1;
}

uint32_t CMVSocketUDP6::SockOpen() {
  std::lock_guard<std::mutex> lock(m_cs);
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return 0;
  const int one = 1;
  const int sendBuf = m_server != 0 ? 262144 : 65536;
  const int recvBuf = m_server != 0 ? 524288 : 131072;
  // This must precede bind. It keeps IPv4 peers from showing up here as mapped addresses.
  bool ok = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) == 0;
  const int fl = ok ? fcntl(fd, F_GETFL) : -1;
  if (ok && (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0)) {
    mvLogOut(0, "SocketUDP6::SockOpen, ioctlsocket failed, errno=%d", errno);
    ok = false;
  }
  ok = ok && setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuf, sizeof(sendBuf)) == 0 &&
       setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuf, sizeof(recvBuf)) == 0;
  sockaddr_in6 sa = ToSockaddr(m_own);
  ok = ok && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  socklen_t len = sizeof(sa);
  ok = ok && getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin6_family == AF_INET6;
  if (!ok) {
    close(fd);
    return 0;
  }
  // With port 0 the kernel picks the port, so the real one is read back for GetOwnAddr and the
  // reflection test. A later SockOpen asks for that same port again unless SetOwnAddr changes it.
  std::memcpy(m_own.ip, &sa.sin6_addr, sizeof(m_own.ip));
  m_own.port = ntohs(sa.sin6_port);
  m_fd = fd;
  return 1;
}

void CMVSocketUDP6::SockClose() {
  std::lock_guard<std::mutex> lock(m_cs);
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

uint32_t CMVSocketUDP6::Enable(uint32_t type, uint32_t flag) {
  mvDebugTrace("CMVSocketUDP6::Enable, uAddrType=%u", type);
  if (type != MV_ADDR_TYPE_UDP6 || m_proc == nullptr) return 0;
  if (flag != 0 && m_enabled == 0) {
    if (SockOpen() == 0) return 0;
    // Set before the message is posted, or MessageProc could take the report for a stale one and
    // drop it.
    m_enabled = 1;
    m_proc->RegisterSocket(MV_ADDR_TYPE_UDP6, static_cast<MV_SOCK_FD>(m_fd), MV_SEL_READ, 0);
    m_proc->PostMessage(MV_ADDR_TYPE_UDP6, 0, 1, 0);
  } else if (flag == 0 && m_enabled != 0) {
    // The registration is changed while the descriptor is still open, because after close the
    // system may give the same number to another file.
    if (m_fd >= 0) m_proc->RegisterSocket(MV_ADDR_TYPE_UDP6, static_cast<MV_SOCK_FD>(m_fd), 0, 0);
    m_enabled = 0;
    m_proc->PostMessage(MV_ADDR_TYPE_UDP6, 0, 0, 0);
    SockClose();
  }
  return 1;
}

int32_t CMVSocketUDP6::Send(const MV_ADDR* addr, MV_BUF* buf, const MV_ADDR*, uint32_t) {
  if (addr == nullptr || buf == nullptr || buf->data == nullptr) return -1;
  // Subtracting avoids a wrap: with offset 16 and length 0xFFFFFFF8 the sum would wrap to 8 and
  // pass, but the length exceeds size - 16 and is refused.
  if (buf->offset > buf->size || buf->length > buf->size - buf->offset) return -1;
  // Held across sendto so that SockClose cannot close the descriptor midway. The call does not
  // block; a full send buffer returns -1.
  std::lock_guard<std::mutex> lock(m_cs);
  if (m_fd < 0) return -1;
  const sockaddr_in6 to = ToSockaddr(*addr);
  const ssize_t n = sendto(m_fd, buf->data + buf->offset, buf->length, MSG_NOSIGNAL | MSG_DONTWAIT,
                           reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

uint32_t CMVSocketUDP6::GetPeerInfo(const MV_ADDR*, uint32_t* through, MV_ADDR* addr1, MV_ADDR* addr2, MV_ADDR* addr3) {
  if (m_enabled == 0) return 0;
  if (through != nullptr) *through = 32;
  if (addr1 != nullptr) *addr1 = MV_ADDR{};
  if (addr2 != nullptr) *addr2 = MV_ADDR{};
  if (addr3 != nullptr) *addr3 = MV_ADDR{};
  return 1;
}

void CMVSocketUDP6::SelectProc(MV_SOCK_FD socket, uint32_t mask, uint32_t, uint32_t) {
  if ((mask & MV_SEL_READ) == 0 || m_rx.empty()) return;
  sockaddr_in6 from{};
  socklen_t len = sizeof(from);
  ssize_t n;
  MV_ADDR own;
  {
    std::lock_guard<std::mutex> lock(m_cs);
    // An event may arrive after its socket was closed or replaced, and is then dropped.
    if (m_fd < 0 || static_cast<MV_SOCK_FD>(m_fd) != socket) return;
    n = recvfrom(m_fd, m_rx.data(), m_rx.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    own = m_own;
  }
  // The cast keeps the comparison signed, so a failed read of -1 counts as too short.
  if (n < static_cast<ssize_t>(MV_PACKET_MIN) || len < sizeof(from) || from.sin6_family != AF_INET6) return;
  MV_ADDR sender{};
  std::memcpy(sender.ip, &from.sin6_addr, sizeof(sender.ip));
  sender.port = ntohs(from.sin6_port);
  // A datagram from the own socket is a reflection, never a peer's.
  if (std::memcmp(sender.ip, own.ip, sizeof(own.ip)) == 0 && sender.port == own.port) return;
  MV_BUF buf{m_rx.data(), 0, static_cast<uint32_t>(m_rx.size()), static_cast<uint32_t>(n), 0};
  // Called without the lock, so the receiver may call Send, which takes the same non-recursive
  // mutex. The buffer points into m_rx, which the next read overwrites.
  m_proc->Receive(MV_ADDR_TYPE_UDP6, &sender, &buf, 0);
}

void CMVSocketUDP6::MessageProc(uint32_t code, uint32_t p1, uint32_t) {
  if (code != 0 || m_proc == nullptr) return;
  // A report that the driver has been enabled or disabled again since is
  // stale: the later Enable posted its own report behind this one.
  if ((p1 != 0) != (m_enabled.load() != 0)) return;
  if (p1 != 0) {
    MV_ADDR own;
    GetOwnAddr(&own);
    m_proc->OnAddrUpdate(MV_ADDR_TYPE_UDP6, &own, 0);
  } else {
    m_proc->OnAddrUpdate(MV_ADDR_TYPE_UDP6, nullptr, 0);
  }
}
