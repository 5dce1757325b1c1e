// Bulk transfer through one session pair (two socket modules in server mode,
// plain-UDP test driver on 127.0.0.1) per priority, without loss and with 1%
// driver loss, against a plain TCP transfer of the same size over loopback
// measured beside each case. Prints one line per case:
//   session prio=P loss=PCT mb_per_s=X cpu_s_per_mb=Y tcp_mb_per_s=Z ratio=R
// Size in MB (2^20 bytes): first argument or BENCH_SESSION_MB, default 200.
// A case gives up after 120 s and reports what it reached (note on stderr).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "p2p/transport/mv_socket.h"
#include "p2p/transport/mv_socket_packets.h"
#include "tests/support/udp_test_driver.h"

using brisca::test::UdpFaults;
using brisca::test::UdpTestDriver;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMB = 1024.0 * 1024.0;
constexpr auto kCaseLimit = std::chrono::seconds(120);
// One message: eight blocks, so two fit the default send ring of 16.
constexpr uint32_t kMsgBytes = 8 * MV_SOCK_BLOCK_DATA;
constexpr size_t kTcpChunk = 64 * 1024;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The expected byte stream: byte at offset i is base[i % kPeriod]. The period
// is prime, so it never lines up with blocks or messages and a misplaced
// block shows.
class Pattern {
 public:
  static constexpr size_t kPeriod = 1000003;
  Pattern() : bytes_(kPeriod + kTcpChunk + kMsgBytes) {
    std::mt19937 rng(7);
    for (size_t i = 0; i < kPeriod; ++i) bytes_[i] = static_cast<uint8_t>(rng());
    for (size_t i = kPeriod; i < bytes_.size(); ++i) bytes_[i] = bytes_[i - kPeriod];
  }
  // Contiguous expected bytes from stream offset off (len up to the largest chunk).
  const uint8_t* At(uint64_t off) const { return bytes_.data() + off % kPeriod; }

 private:
  std::vector<uint8_t> bytes_;
};

const Pattern& ThePattern() {
  static const Pattern pattern;
  return pattern;
}

// ---- Session side --------------------------------------------------------

class Side;

class BenchNode final : public IMVSocketNode {
 public:
  explicit BenchNode(Side* side) : side_(side) {}
  void TimerTick(uint32_t) override {}
  uint32_t SockEvent(uint32_t code, uint32_t prio, uint32_t method, uint32_t v1, uint32_t v2, uint32_t v3) override;

 private:
  Side* side_;
};

// One module with its real socket process and a UDP test driver.
class Side {
 public:
  Side() : node_(this) {
    auto driver = std::make_unique<UdpTestDriver>(MV_ADDR_TYPE_UDP4);
    drv = driver.get();
    sock.Proc()->SetDriver(MV_DRIV_UDP4, std::move(driver));
    sock.timing.tickMs = 0;  // ticked by the bench's own 50 ms thread
    MV_SOCK_PARAM param{};
    param.usServer = 1;
    sock.SetParam(&param);
    sock.SetNode(&node_);
    MV_ADDR own = brisca::test::Loopback4(0);
    sock.SetAddr(&own);
  }
  ~Side() { sock.Clean(); }

  bool Start(const char* name) {
    return sock.Initialize() == 1 && drv->WaitAddress(2000) && sock.SetSelfName(name) == 1;
  }

  uint32_t OnEvent(uint32_t code, uint32_t prio, uint32_t v1, uint32_t v3) {
    switch (code) {
      case MV_SOCK_EVENT_REQUEST:
        index = sock.Add(nullptr, v3, 2);
        break;
      case MV_SOCK_EVENT_CONNECT:
        connected = true;
        break;
      case MV_SOCK_EVENT_CLOSE:
        closed = true;
        break;
      case MV_SOCK_EVENT_SENT:
        sentBytes += v1;
        break;
      case MV_SOCK_EVENT_RECEIVE:
        Drain(prio);
        break;
      default:
        break;
    }
    {
      std::lock_guard<std::mutex> guard(mu_);
      ++events_;
    }
    cv_.notify_all();
    return 1;
  }

  // Takes every complete message of prio and checks it against the pattern.
  void Drain(uint32_t prio) {
    for (;;) {
      MV_SOCK_IO io{};
      io.uPrio = prio;
      io.uMethod = 65535;
      io.uSize = static_cast<uint32_t>(rx_.size());
      io.pData = rx_.data();
      const int32_t n = sock.Receive(static_cast<uint32_t>(index.load()), &io);
      if (n <= 0) break;
      const uint64_t off = recvBytes.load();
      if (io.uPrio != prio || static_cast<uint32_t>(n) > kMsgBytes ||
          std::memcmp(rx_.data(), ThePattern().At(off), static_cast<size_t>(n)) != 0) {
        corrupt = true;
      }
      recvBytes += static_cast<uint64_t>(n);
    }
  }

  // Waits up to ms for any event.
  void WaitEvent(uint32_t ms) {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t seen = events_;
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return events_ != seen; });
  }

  CMVSocket sock;
  UdpTestDriver* drv = nullptr;
  std::atomic<int32_t> index{-1};
  std::atomic<bool> connected{false}, closed{false}, corrupt{false};
  std::atomic<uint64_t> sentBytes{0}, recvBytes{0};

 private:
  BenchNode node_;
  std::vector<uint8_t> rx_ = std::vector<uint8_t>(kMsgBytes);
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t events_ = 0;
};

uint32_t BenchNode::SockEvent(uint32_t code, uint32_t prio, uint32_t, uint32_t v1, uint32_t, uint32_t v3) {
  return side_->OnEvent(code, prio, v1, v3);
}

// The 50 ms timer of both modules.
class Ticks {
 public:
  Ticks(CMVSocket* a, CMVSocket* b)
      : thread_([=, this] {
          auto next = Clock::now();
          while (!stop_) {
            a->TimerProc();
            b->TimerProc();
            next += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Ticks() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct SessionResult {
  uint64_t bytes = 0;  // delivered in order and checked
  double seconds = 0;
  double cpu = 0;
  bool complete = false;
  const char* failure = nullptr;
};

SessionResult RunSession(uint32_t prio, double loss, uint64_t total) {
  SessionResult r;
  Side a, b;
  if (!a.Start("A") || !b.Start("B")) {
    r.failure = "start failed";
    return r;
  }
  UdpFaults faults;
  faults.dropRate = loss;
  faults.seed = 11 + prio;
  a.drv->SetFaults(faults);
  faults.seed = 23 + prio;
  b.drv->SetFaults(faults);
  Ticks ticks(&a.sock, &b.sock);

  MV_ADDR addrB = b.drv->Address();
  a.index = a.sock.Add(&addrB, 0, 1);
  if (a.index < 0) {
    r.failure = "Add failed";
    return r;
  }
  const auto connectEnd = Clock::now() + std::chrono::seconds(20);
  while (!a.connected && !a.closed && Clock::now() < connectEnd) a.WaitEvent(20);
  if (!a.connected) {
    r.failure = "no session";
    return r;
  }

  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  const auto end = t0 + kCaseLimit;
  uint64_t queued = 0;
  while (queued < total && !r.failure) {
    if (a.closed || b.closed) {
      r.failure = "session closed";
      break;
    }
    if (Clock::now() >= end) break;
    const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kMsgBytes, total - queued));
    MV_SOCK_IO io{};
    io.uPrio = prio;
    io.uSize = len;
    io.pData = const_cast<uint8_t*>(ThePattern().At(queued));
    const int32_t n = a.sock.Send(static_cast<uint32_t>(a.index.load()), &io, 0);
    if (n < 0) {
      r.failure = "Send failed";
    } else if (n == 0) {
      a.WaitEvent(5);  // room comes back with a SENT event
    } else {
      queued += static_cast<uint64_t>(n);
    }
  }
  while (!r.failure && b.recvBytes < total && Clock::now() < end) {
    if (a.closed || b.closed) {
      r.failure = "session closed";
      break;
    }
    b.WaitEvent(5);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = CpuSeconds() - cpu0;
  r.bytes = b.recvBytes;
  r.complete = r.bytes == total;
  if (b.corrupt) r.failure = "data mismatch";
  return r;
}

// ---- TCP reference -------------------------------------------------------

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool WaitFd(int fd, short events, Clock::time_point end) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// MB/s of one TCP connection over loopback carrying total bytes; 0 on failure.
double RunTcp(uint64_t total) {
  Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listener.fd < 0 || bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener.fd, 1) != 0 || getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (client.fd < 0) return 0;
  connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));  // completes on loopback below
  const auto end = Clock::now() + kCaseLimit;
  if (!WaitFd(listener.fd, POLLIN, end)) return 0;
  Fd server(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (server.fd < 0 || !WaitFd(client.fd, POLLOUT, end)) return 0;

  std::atomic<bool> sendOk{true};
  const auto t0 = Clock::now();
  std::thread sender([&] {
    uint64_t sent = 0;
    while (sent < total) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kTcpChunk, total - sent));
      const ssize_t w = send(client.fd, ThePattern().At(sent), n, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<uint64_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        sendOk = false;
        return;
      } else if (!WaitFd(client.fd, POLLOUT, end)) {
        sendOk = false;
        return;
      }
    }
  });
  std::vector<uint8_t> rx(kTcpChunk);
  uint64_t got = 0;
  bool ok = true;
  while (got < total && ok) {
    const ssize_t n = recv(server.fd, rx.data(), rx.size(), 0);
    if (n > 0) {
      ok = std::memcmp(rx.data(), ThePattern().At(got), static_cast<size_t>(n)) == 0;
      got += static_cast<uint64_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      ok = false;
    } else {
      ok = WaitFd(server.fd, POLLIN, end);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!ok) shutdown(client.fd, SHUT_RDWR);  // lets a blocked sender see the failure
  sender.join();
  if (!ok || !sendOk || seconds <= 0) return 0;
  return static_cast<double>(total) / kMB / seconds;
}

uint64_t SizeMb(int argc, char** argv) {
  const char* text = argc > 1 ? argv[1] : std::getenv("BENCH_SESSION_MB");
  if (text == nullptr || *text == 0) return 200;
  char* endp = nullptr;
  const unsigned long long v = std::strtoull(text, &endp, 10);
  if (endp == text || *endp != 0 || v == 0 || v > 100000) {
    std::fprintf(stderr, "bench_session: size must be a whole number of MB (1..100000)\n");
    std::exit(2);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = SizeMb(argc, argv) * 1024 * 1024;
  ThePattern();
  for (uint32_t prio = 0; prio < MV_SOCK_PRIOS; ++prio) {
    for (const double loss : {0.0, 0.01}) {
      const double tcp = RunTcp(total);
      const SessionResult s = RunSession(prio, loss, total);
      const double mb = static_cast<double>(s.bytes) / kMB;
      const double rate = s.seconds > 0 ? mb / s.seconds : 0;
      const double cpuPerMb = mb > 0 ? s.cpu / mb : 0;
      std::printf("session prio=%u loss=%g mb_per_s=%.2f cpu_s_per_mb=%.5f tcp_mb_per_s=%.1f ratio=%.4f\n", prio,
                  loss * 100, rate, cpuPerMb, tcp, tcp > 0 ? rate / tcp : 0);
      std::fflush(stdout);
      if (s.failure != nullptr || !s.complete) {
        std::fprintf(stderr, "bench_session: prio=%u loss=%g %s after %.1f s, reached %.1f of %.0f MB\n", prio,
                     loss * 100, s.failure != nullptr ? s.failure : "gave up", s.seconds, mb,
                     static_cast<double>(total) / kMB);
      }
      if (tcp <= 0) std::fprintf(stderr, "bench_session: TCP reference failed\n");
    }
  }
  return 0;
}
