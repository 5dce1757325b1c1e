#include "p2p/transport/mv_bounded_resolver.h"

#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace {

struct Answer {
  bool done = false;
  bool found = false;
  int family = AF_INET;
  uint8_t addr[16] = {};
};

void OnHost(void* arg, int status, int /*timeouts*/, hostent* host) {
  auto* answer = static_cast<Answer*>(arg);
  answer->done = true;
  const int size = answer->family == AF_INET6 ? 16 : 4;
  if (status != ARES_SUCCESS || !host || host->h_addrtype != answer->family || host->h_length != size ||
      !host->h_addr_list || !host->h_addr_list[0])
    return;
  std::memcpy(answer->addr, host->h_addr_list[0], static_cast<size_t>(size));
  answer->found = true;
}

class Channel {
 public:
  Channel() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  }
  ~Channel() {
    if (m_ok) ares_destroy(m_channel);  // answers a pending look-up with ARES_EDESTRUCTION
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool Init(int32_t tryMs) {
    ares_options options{};
    options.timeout = std::max(tryMs, 1);
    options.tries = 2;
    m_ok = ares_init_options(&m_channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) == ARES_SUCCESS;
    return m_ok;
  }
  ares_channel get() const { return m_channel; }

 private:
  ares_channel m_channel{};
  bool m_ok = false;
};

std::mutex g_engineLock;
MvBoundedLookup g_engine;

}  // namespace

bool mvResolveBounded(const std::string& name, int family, const MvBoundedLookup& lookup, uint8_t addr[16]) {
  if (name.empty() || (family != AF_INET && family != AF_INET6)) return false;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(lookup.boundMs, 0));

  Answer answer;  // outlives the channel, whose destruction may still call OnHost
  answer.family = family;
  Channel channel;
  // Two tries of most of the bound each: a slow first server still has its chance.
  if (!channel.Init(std::max(lookup.boundMs * 3 / 4, 1))) return false;
  if (!lookup.servers.empty() && ares_set_servers_ports_csv(channel.get(), lookup.servers.c_str()) != ARES_SUCCESS)
    return false;
  ares_gethostbyname(channel.get(), name.c_str(), family, &OnHost, &answer);

  while (!answer.done) {
    if (lookup.stop && lookup.stop()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel.get(), socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool r = ARES_GETSOCK_READABLE(bits, i) != 0;
      const bool w = ARES_GETSOCK_WRITABLE(bits, i) != 0;
      if (!r && !w) continue;
      fds[count++] = pollfd{socks[i], static_cast<short>((r ? POLLIN : 0) | (w ? POLLOUT : 0)), 0};
    }
    int64_t waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    waitMs = std::min<int64_t>(waitMs, std::max(lookup.sliceMs, 1));
    timeval most{static_cast<time_t>(waitMs / 1000), static_cast<suseconds_t>(waitMs % 1000 * 1000)};
    timeval next{};
    if (const timeval* t = ares_timeout(channel.get(), &most, &next))
      waitMs = std::min<int64_t>(waitMs, static_cast<int64_t>(t->tv_sec) * 1000 + (t->tv_usec + 999) / 1000);
    const int ready = poll(fds, count, static_cast<int>(std::max<int64_t>(waitMs, 0)));
    if (ready <= 0) {
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (nfds_t i = 0; i < count && !answer.done; ++i) {
      const short ev = fds[i].revents;
      if (!ev) continue;
      const bool readable = (ev & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (ev & POLLOUT) != 0;
      ares_process_fd(channel.get(), readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  if (!answer.found) return false;
  std::memcpy(addr, answer.addr, family == AF_INET6 ? 16 : 4);
  return true;
}

void mvSetEngineLookup(const MvBoundedLookup& lookup) {
  std::lock_guard<std::mutex> lock(g_engineLock);
  g_engine = lookup;
  g_engine.stop = nullptr;
}

MvBoundedLookup mvEngineLookup() {
  std::lock_guard<std::mutex> lock(g_engineLock);
  return g_engine;
}
