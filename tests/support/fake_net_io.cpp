/*
 * Keeps a whole network in memory: a socket is a map entry with a bound address, options and a
 * queue of incoming datagrams, and one mutex guards everything. Tests put datagrams in with
 * Inject, the code under test finds them through Poll and RecvFrom, and what it passes to SendTo
 * is stored for the test to inspect. Apart from Close and Errno, the network calls first use up a
 * scripted failure, and calls naming an unknown socket fail with EBADF, except Poll, which flags
 * it. Nothing here waits.
 */
#include "tests/support/fake_net_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace brisca::test {

namespace {

// The port takes the low 16 bits and the last address word sits above it, so a script entry
// matches on both together.
uint64_t Key(const MV_ADDR& a) { return (uint64_t{a.ip[3]} << 16) | a.port; }

void ToSockaddr(const MV_ADDR& a, sockaddr_in* out) {
  std::memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  // The address word is already in network order and is copied as it is; the port is kept in host
  // order and needs swapping.
  out->sin_addr.s_addr = a.ip[3];
  out->sin_port = htons(a.port);
}

// A null or non-IPv4 address becomes all zeros, so Bind treats it as a request for any port.
MV_ADDR FromSockaddr(const sockaddr* sa) {
  MV_ADDR a{};
  if (sa != nullptr && sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    a.ip[3] = in->sin_addr.s_addr;
    a.port = ntohs(in->sin_port);
  }
  return a;
}

}  // namespace

void FakeNetIo::Inject(int fd, const MV_ADDR& from, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_socks.find(fd);
  // A datagram for an unknown or closed socket is dropped without a sign to the test.
  if (it != m_socks.end()) it->second.inbox.emplace_back(from, std::move(bytes));
}

int FakeNetIo::FdOf(const MV_ADDR& addr) {
  std::lock_guard<std::mutex> lock(m_mu);
  for (auto& [fd, s] : m_socks) {
    // If several sockets share the address, the lowest number wins, as the map is ordered.
    if (s.bound.ip[3] == addr.ip[3] && s.bound.port == addr.port) return fd;
  }
  return -1;
}

std::vector<FakeSent> FakeNetIo::TakeSent() {
  std::lock_guard<std::mutex> lock(m_mu);
  std::vector<FakeSent> out;
  // The swap empties the stored list, so each send is handed out once; Sent copies and leaves it
  // in place.
  out.swap(m_sent);
  return out;
}

std::vector<FakeSent> FakeNetIo::Sent() {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_sent;
}

void FakeNetIo::FailNext(FakeCall call, int err) {
  std::lock_guard<std::mutex> lock(m_mu);
  // One failure is held per kind of call: a second one before the first is used replaces it.
  m_fail[call] = err;
}

void FakeNetIo::ScriptConnect(const MV_ADDR& to, int result, int err) {
  std::lock_guard<std::mutex> lock(m_mu);
  // Unlike a failure from FailNext, this outcome stays in force for every later connect to that
  // address.
  m_connect[Key(to)] = {result, err};
}

std::vector<int> FakeNetIo::OpenFds() {
  std::lock_guard<std::mutex> lock(m_mu);
  std::vector<int> out;
  for (auto& [fd, s] : m_socks) out.push_back(fd);
  return out;
}

MV_ADDR FakeNetIo::Bound(int fd) {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_socks.find(fd);
  return it != m_socks.end() ? it->second.bound : MV_ADDR{};
}

int FakeNetIo::Option(int fd, int level, int name) {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_socks.find(fd);
  if (it == m_socks.end()) return -1;
  auto o = it->second.options.find(level << 16 | name);
  // An option never set gives -1 here, while GetSockOpt reports 0 for it.
  return o != it->second.options.end() ? o->second : -1;
}

// The caller must hold m_mu, which can't be locked twice. Erasing the entry is what limits the
// failure to one call.
bool FakeNetIo::Failing(FakeCall call) {
  auto it = m_fail.find(call);
  if (it == m_fail.end()) return false;
  m_errno = it->second;
  m_fail.erase(it);
  return true;
}

int FakeNetIo::Fail(int err) {
  m_errno = err;
  return -1;
}

int FakeNetIo::Socket(int family, int) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (Failing(FakeCall::Socket)) return -1;
  // Numbers aren't reused, so a closed socket's number keeps giving EBADF instead of reaching a
  // newer socket.
  const int fd = m_nextFd++;
  Sock s;
  s.family = family;
  // IPv6 sockets start out v6-only, so a test can see whether the code under test switched that
  // off. Level and name share one key: level 41 with name 26 gives 2687002.
  if (family == AF_INET6) s.options[IPPROTO_IPV6 << 16 | IPV6_V6ONLY] = 1;
  m_socks.emplace(fd, std::move(s));
  return fd;
}

int FakeNetIo::Close(int fd) {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_socks.erase(fd) == 1 ? 0 : Fail(EBADF);
}

int FakeNetIo::SetSockOpt(int fd, int level, int name, const void* value, socklen_t len) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (Failing(FakeCall::SetSockOpt)) return -1;
  auto it = m_socks.find(fd);
  if (it == m_socks.end()) return Fail(EBADF);
  int v = 0;
  // At most an int is stored; for a shorter value the remaining bytes stay zero.
  std::memcpy(&v, value, len < sizeof(v) ? len : sizeof(v));
  it->second.options[level << 16 | name] = v;
  return 0;
}

int FakeNetIo::GetSockOpt(int fd, int level, int name, void* value, socklen_t* len) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (Failing(FakeCall::GetSockOpt)) return -1;
  auto it = m_socks.find(fd);
  if (it == m_socks.end()) return Fail(EBADF);
  auto o = it->second.options.find(level << 16 | name);
  const int v = o != it->second.options.end() ? o->second : 0;
  std::memcpy(value, &v, *len < sizeof(v) ? *len : sizeof(v));
  return 0;
}

int FakeNetIo::Bind(int fd, const sockaddr* addr, socklen_t) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (Failing(FakeCall::Bind)) return -1;
  auto it = m_socks.find(fd);
  if (it == m_socks.end()) return Fail(EBADF);
  MV_ADDR a = FromSockaddr(addr);
  // The first socket bound without a port gets 40000, the next such one 40001.
  if (a.port == 0) a.port = m_nextPort++;
  it->second.bound = a;
  return 0;
}

int FakeNetIo::GetSockName(int fd, sockaddr* addr, socklen_t* len) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (Failing(FakeCall::GetSockName)) return -1;
  auto it = m_socks.find(fd);
  // A buffer too small for an IPv4 address is also reported as EBADF.
  if (it == m_socks.end() || *len < sizeof(sockaddr_in)) return Fail(EBADF);
  ToSockaddr(it->second.bound, reinterpret_cast<sockaddr_in*>(addr));
  *len = sizeof(sockaddr_in);
  return 0;
}

int FakeNetIo::Connect(int fd, const sockaddr* addr, socklen_t) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (Failing(FakeCall::Connect)) return -1;
  if (m_socks.find(fd) == m_socks.end()) return Fail(EBADF);
  auto it = m_connect.find(Key(FromSockaddr(addr)));
  // An unscripted destination behaves like a non-blocking connect that hasn't finished.
  if (it == m_connect.end()) return Fail(EINPROGRESS);
  if (it->second.first != 0) return Fail(it->second.second);
  return 0;
}

ssize_t FakeNetIo::SendTo(int fd, const void* data, size_t len, const sockaddr* to, socklen_t, uint32_t ttl) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (Failing(FakeCall::SendTo)) return -1;
  auto it = m_socks.find(fd);
  if (it == m_socks.end()) return Fail(EBADF);
  const auto* p = static_cast<const uint8_t*>(data);
  // The bytes are copied, so the caller may reuse its buffer. The sender is the address bound at
  // this moment, all zeros before a Bind.
  m_sent.push_back(FakeSent{fd, it->second.bound, FromSockaddr(to), ttl, std::vector<uint8_t>(p, p + len)});
  return static_cast<ssize_t>(len);
}

ssize_t FakeNetIo::RecvFrom(int fd, void* buf, size_t cap, sockaddr* from, socklen_t* fromlen) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (Failing(FakeCall::RecvFrom)) return -1;
  auto it = m_socks.find(fd);
  if (it == m_socks.end()) return Fail(EBADF);
  if (it->second.inbox.empty()) return Fail(EAGAIN);
  auto [src, bytes] = std::move(it->second.inbox.front());
  // The datagram leaves the queue before its size is checked, so one that is too big is lost and
  // the next call reads the following one.
  it->second.inbox.pop_front();
  if (from != nullptr && fromlen != nullptr && *fromlen >= sizeof(sockaddr_in)) {
    ToSockaddr(src, reinterpret_cast<sockaddr_in*>(from));
    *fromlen = sizeof(sockaddr_in);
  }
  if (bytes.size() > cap) return Fail(EMSGSIZE);  // truncated: dropped
  std::memcpy(buf, bytes.data(), bytes.size());
  return static_cast<ssize_t>(bytes.size());
}

// The timeout is ignored: with nothing queued the result is 0 at once. Only POLLIN and POLLNVAL
// are reported, so waiting for writability never succeeds.
int FakeNetIo::Poll(pollfd* fds, nfds_t count, int) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (Failing(FakeCall::Poll)) return -1;
  int ready = 0;
  for (nfds_t i = 0; i < count; ++i) {
    fds[i].revents = 0;
    auto it = m_socks.find(fds[i].fd);
    if (it == m_socks.end()) {
      fds[i].revents = POLLNVAL;
    } else if ((fds[i].events & POLLIN) && !it->second.inbox.empty()) {
      fds[i].revents = POLLIN;
    }
    if (fds[i].revents != 0) ++ready;
  }
  return ready;
}

int FakeNetIo::Errno() {
  std::lock_guard<std::mutex> lock(m_mu);
  // As with the real errno, a successful call doesn't clear the value; here, though, all threads
  // share it.
  return m_errno;
}

}  // namespace brisca::test
