/*
 * Carries datagrams between the socket process and a real loopback UDP socket, with faults added
 * on the way out. Enable binds the socket, registers it and posts a message; MessageProc reports
 * the bound address and SelectProc reads what has arrived. Send decides the fate of a datagram,
 * then passes it to SendNow at once or to a queue that DelayLoop empties on its own thread. m_cs
 * guards the socket, addresses, faults and filters, m_csDelay the queue; calls into the process
 * and the filters are made with neither held.
 */
#include "tests/support/udp_test_driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace brisca::test {

namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool IsV4(const MV_ADDR& a) {
  const auto* b = reinterpret_cast<const uint8_t*>(&a.ip[3]);
  return a.ip[0] == 0 && a.ip[1] == 0 && a.ip[2] == 0 && !(b[0] == 0 && b[1] == 0);
}

// Address bytes are kept in network order and copied as they are, whereas the port is in host
// order and needs htons.
socklen_t ToSockaddr(const MV_ADDR& a, bool v6, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof(*ss));
  if (!v6) {
    auto* s = reinterpret_cast<sockaddr_in*>(ss);
    s->sin_family = AF_INET;
    s->sin_addr.s_addr = a.ip[3];
    s->sin_port = htons(a.port);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(ss);
  s->sin6_family = AF_INET6;
  std::memcpy(&s->sin6_addr, a.ip, 16);
  s->sin6_port = htons(a.port);
  return sizeof(sockaddr_in6);
}

MV_ADDR FromSockaddr(const sockaddr_storage& ss) {
  MV_ADDR a{};
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    a.ip[3] = s->sin_addr.s_addr;
    a.port = ntohs(s->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::memcpy(a.ip, &s->sin6_addr, 16);
    a.port = ntohs(s->sin6_port);
  }
  return a;
}

}  // namespace

MV_ADDR Loopback4(uint16_t port) {
  MV_ADDR a{};
  a.ip[3] = htonl(INADDR_LOOPBACK);
  a.port = port;
  return a;
}

MV_ADDR Loopback6(uint16_t port) {
  MV_ADDR a{};
  a.ip[3] = htonl(1);
  a.port = port;
  return a;
}

UdpTestDriver::UdpTestDriver(uint32_t type) : m_type(type) {
  m_own = type == MV_ADDR_TYPE_UDP6 ? Loopback6(0) : Loopback4(0);
}

UdpTestDriver::~UdpTestDriver() {
  StopDelayThread();
  CloseSocket();
}

void UdpTestDriver::SetFaults(const UdpFaults& faults) {
  std::lock_guard<std::mutex> lock(m_cs);
  m_faults = faults;
  // Reseeding makes a run repeatable: the same seed and the same sends give the same faults. A
  // rate of zero draws no number, so enabling another rate shifts the later draws.
  m_rng.seed(faults.seed);
}

void UdpTestDriver::SetSendFilter(UdpSendFilter filter) {
  std::lock_guard<std::mutex> lock(m_cs);
  m_sendFilter = std::move(filter);
}

void UdpTestDriver::SetRecvFilter(UdpRecvFilter filter) {
  std::lock_guard<std::mutex> lock(m_cs);
  m_recvFilter = std::move(filter);
}

MV_ADDR UdpTestDriver::Address() {
  std::lock_guard<std::mutex> lock(m_cs);
  return m_bound;
}

bool UdpTestDriver::WaitAddress(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_cs);
  return m_cvAddr.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_bound.port != 0; });
}

uint32_t UdpTestDriver::Initialize(IMVSocketProc* proc, uint32_t, uint32_t, uint32_t) {
  m_proc = proc;
  return proc != nullptr ? 1 : 0;
}

void UdpTestDriver::Clean() {
  StopDelayThread();
  CloseSocket();
}

void UdpTestDriver::CloseSocket() {
  std::lock_guard<std::mutex> lock(m_cs);
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_bound = MV_ADDR{};
}

uint32_t UdpTestDriver::SetOwnAddr(const MV_ADDR* addr) {
  if (addr == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_cs);
  // Only the port is taken: the socket always stays on loopback.
  m_own.port = addr->port;
  return 1;
}

uint32_t UdpTestDriver::Enable(uint32_t type, uint32_t flag) {
  if (type != m_type || m_proc == nullptr) return flag == 0 ? 1 : 0;
  int fd;
  if (flag == 0) {
    {
      std::lock_guard<std::mutex> lock(m_cs);
      fd = m_fd;
    }
    if (fd < 0) return 1;
    // A zero mask is registered before the descriptor is closed, since its number may be handed
    // out again right after.
    m_proc->RegisterSocket(m_type, static_cast<MV_SOCK_FD>(fd), 0, 0);
    m_proc->PostMessage(m_type, 0, 0, 0);
    CloseSocket();
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(m_cs);
    if (m_fd >= 0) return 1;
    const bool v6 = m_type == MV_ADDR_TYPE_UDP6;
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (fd < 0) return 0;
    sockaddr_storage ss;
    const socklen_t len = ToSockaddr(m_own, v6, &ss);
    socklen_t got = sizeof(ss);
    // Port 0 lets the system choose; getsockname overwrites ss with the port it picked, which goes
    // into m_bound.
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got) != 0) {
      close(fd);
      return 0;
    }
    m_fd = fd;
    m_bound = FromSockaddr(ss);
  }
  m_cvAddr.notify_all();
  ++m_enables;
  // Called without m_cs: MessageProc and SelectProc take that lock, so a process calling back from
  // here would otherwise deadlock.
  m_proc->RegisterSocket(m_type, static_cast<MV_SOCK_FD>(fd), MV_SEL_READ, 0);
  m_proc->PostMessage(m_type, 0, 1, 0);
  return 1;
}

void UdpTestDriver::MessageProc(uint32_t code, uint32_t p1, uint32_t p2) {
  if (code != 0 || m_proc == nullptr) return;
  if (p1 == 0) {
    m_proc->OnAddrUpdate(m_type, nullptr, p2);
    return;
  }
  const MV_ADDR a = Address();
  if (a.port != 0) m_proc->OnAddrUpdate(m_type, &a, p2);
}

void UdpTestDriver::SelectProc(MV_SOCK_FD socket, uint32_t mask, uint32_t, uint32_t) {
  if ((mask & MV_SEL_READ) == 0 || m_proc == nullptr) return;
  // At most 64 datagrams per call, so a steady stream cannot keep the caller here; the
  // non-blocking socket ends the loop earlier once it is empty.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    UdpRecvFilter filter;
    ssize_t n;
    {
      std::lock_guard<std::mutex> lock(m_cs);
      if (m_fd < 0 || static_cast<MV_SOCK_FD>(m_fd) != socket) return;
      n = recvfrom(m_fd, m_rx, sizeof(m_rx), 0, reinterpret_cast<sockaddr*>(&ss), &len);
      filter = m_recvFilter;
    }
    if (n < 0) return;
    const MV_ADDR from = FromSockaddr(ss);
    if (filter && !filter(m_rx, static_cast<uint32_t>(n), from)) continue;
    // The buffer is m_rx itself, which the next turn overwrites, so its bytes hold this datagram
    // only during Receive.
    MV_BUF buf{m_rx, 0, sizeof(m_rx), static_cast<uint32_t>(n), 0};
    ++m_received;
    m_proc->Receive(m_type, &from, &buf, 0);
  }
}

int32_t UdpTestDriver::SendNow(const MV_ADDR& to, const uint8_t* data, uint32_t len) {
  sockaddr_storage ss;
  const socklen_t sl = ToSockaddr(to, !IsV4(to), &ss);
  // The socket is used under the lock, so closing it cannot race a send on a reused descriptor.
  std::lock_guard<std::mutex> lock(m_cs);
  if (m_fd < 0) return -1;
  // Counted before the datagram can arrive, so a receiver that saw it also sees the count.
  ++m_sent;
  const ssize_t n = sendto(m_fd, data, len, 0, reinterpret_cast<sockaddr*>(&ss), sl);
  if (n < 0) {
    --m_sent;
    return -1;
  }
  return static_cast<int32_t>(n);
}

void UdpTestDriver::Queue(const MV_ADDR& to, const uint8_t* data, uint32_t len, uint32_t delayMs) {
  std::lock_guard<std::mutex> lock(m_csDelay);
  if (m_delayStop) return;
  if (!m_delayThread.joinable()) m_delayThread = std::thread([this] { DelayLoop(); });
  // The bytes are copied because the caller's buffer may be gone by the time they are sent; the
  // sequence number keeps datagrams due in the same millisecond in order.
  m_delayed.push(Delayed{NowMs() + delayMs, m_delaySeq++, to, std::vector<uint8_t>(data, data + len)});
  m_cvDelay.notify_one();
}

void UdpTestDriver::DelayLoop() {
  std::unique_lock<std::mutex> lock(m_csDelay);
  while (!m_delayStop) {
    if (m_delayed.empty()) {
      m_cvDelay.wait(lock);
      continue;
    }
    const uint64_t now = NowMs();
    if (m_delayed.top().dueMs > now) {
      m_cvDelay.wait_for(lock, std::chrono::milliseconds(m_delayed.top().dueMs - now));
      continue;
    }
    Delayed d = m_delayed.top();
    m_delayed.pop();
    // The lock is released while sending so that Queue does not wait on the socket; the flag and
    // the queue are read afresh afterwards.
    lock.unlock();
    SendNow(d.to, d.bytes.data(), static_cast<uint32_t>(d.bytes.size()));
    lock.lock();
  }
}

void UdpTestDriver::StopDelayThread() {
  {
    std::lock_guard<std::mutex> lock(m_csDelay);
    m_delayStop = true;
    m_cvDelay.notify_all();
  }
  // Joined without m_csDelay, which DelayLoop needs to see the flag. Datagrams still waiting are
  // then discarded, and the flag is reset so that a later Queue can start a new thread.
  if (m_delayThread.joinable()) m_delayThread.join();
  std::lock_guard<std::mutex> lock(m_csDelay);
  m_delayed = {};
  m_delayStop = false;
}

int32_t UdpTestDriver::Send(const MV_ADDR* addr, MV_BUF* buf, const MV_ADDR*, uint32_t) {
  if (addr == nullptr || buf == nullptr || buf->data == nullptr) return -1;
  // Subtracting instead of adding avoids unsigned overflow: with offset 10 and size 100, a length
  // of 95 exceeds 90 and is refused.
  if (buf->offset > buf->size || buf->length > buf->size - buf->offset || buf->length == 0) return -1;
  const uint8_t* data = buf->data + buf->offset;
  const uint32_t len = buf->length;
  UdpSendFilter filter;
  bool drop, dup, reorder;
  uint32_t delay, hold;
  {
    std::lock_guard<std::mutex> lock(m_cs);
    if (m_fd < 0) return -1;
    filter = m_sendFilter;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    drop = m_faults.dropRate > 0 && u(m_rng) < m_faults.dropRate;
    dup = m_faults.duplicateRate > 0 && u(m_rng) < m_faults.duplicateRate;
    reorder = m_faults.reorderRate > 0 && u(m_rng) < m_faults.reorderRate;
    delay = m_faults.delayMs;
    hold = m_faults.reorderHoldMs;
  }
  // Asked even when a drop was already drawn, so the filter sees every datagram that gets this
  // far.
  if (filter && !filter(data, len, *addr)) drop = true;
  if (drop) {
    ++m_dropped;
    return static_cast<int32_t>(len);  // lost on the way, as far as the sender knows
  }
  const uint32_t first = delay + (reorder ? hold : 0);
  const int copies = dup ? 2 : 1;
  if (dup) ++m_duplicated;
  int32_t result = static_cast<int32_t>(len);
  for (int c = 0; c < copies; ++c) {
    // Only the first copy is held. With delayMs 20 and reorderHoldMs 5, a datagram both duplicated
    // and reordered is due after 25 ms and its copy after 20 ms. A copy with no delay is sent
    // directly, and its result is returned.
    const uint32_t d = c == 0 ? first : delay;
    if (d == 0) {
      result = SendNow(*addr, data, len);
    } else {
      Queue(*addr, data, len, d);
    }
  }
  return result;
}

uint32_t UdpTestDriver::GetPeerInfo(const MV_ADDR*, uint32_t* through, MV_ADDR* addr1, MV_ADDR* addr2,
                                    MV_ADDR* addr3) {
  if (through != nullptr) *through = 0;
  for (MV_ADDR* a : {addr1, addr2, addr3}) {
    if (a != nullptr) *a = MV_ADDR{};
  }
  return 1;
}

}  // namespace brisca::test
