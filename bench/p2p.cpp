// One session of the engine on 127.0.0.1 through the monitor interface: a
// server application, a camera instance and a client instance, each with the
// product node and UDP4 driver, beside ENet's reliable channel and a plain TCP
// connection in the same binary and on the same work.
//
// Throughput: the camera writes total bytes in 10240-byte messages at
// priority 0 (its send ring there holds 16 of them) and the client reads and
// checks them; ENet carries the same messages with at most 16 in flight; TCP
// the same bytes, unbounded and without loss, as a ceiling.
// Latency: 1024-byte messages echoed one at a time, client to camera and
// back (ENet: client to server and back); p50 and p99 of the round trips.
// Loss: each UDP datagram that reaches the camera's or the client's socket
// (ENet: either host) is dropped on receipt with the case's chance, from a
// seeded generator, once the session is up.
//
// One line per loss case:
//   p2p loss=PCT mb_per_s=X enet_mb_per_s=Y ratio_enet=R p50_us=A p99_us=B
//     enet_p50_us=C enet_p99_us=D tcp_mb_per_s=T
// A side that does not deliver everything within 60 s, or delivers a wrong
// byte, fails its case: the line prints ratio_enet=- and what fell short, and
// the program exits with 1. stderr has, per case, the CPU seconds per MB of
// both sides and the datagrams the engine lost: dropped on purpose, and
// dropped by the kernel for a full receive buffer.
//
// Arguments: [MB per case, default 50] [round trips per case, default 1000]
// [loss: 0|1|all, default all]. BRISCA_ENGINE_LOG=1 shows the engine's lines.
#include <enet/enet.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/reference_peers.h"
#include "bench/common/transfer.h"
#include "p2p/session/mv_monitor.h"
#include "p2p/session/mv_monitor_env.h"
#include "p2p/session/mv_monitor_log.h"
#include "p2p/session/mv_node.h"
#include "p2p/session/mv_server_app.h"
#include "p2p/session/mv_session_sockets.h"
#include "p2p/transport/mv_net_io.h"
#include "p2p/transport/mv_socket_packets.h"
#include "p2p/transport/mv_socket_udp4.h"
#include "p2p/transport/mv_timer.h"

namespace {

using bench::Clock;
using bench::ThePattern;

constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr uint32_t kPrio = 0;
constexpr uint32_t kRingBlocks = 128;  // the instance's send ring at kPrio, in blocks
constexpr uint32_t kMsgBytes = 10240;
constexpr uint32_t kInFlight = kRingBlocks * MV_SOCK_BLOCK_DATA / kMsgBytes;
constexpr uint32_t kEchoBytes = 1024;
constexpr uint32_t kAnyPrio = 4;

void EngineLog(uint32_t, const char* line) {
  static const bool show = std::getenv("BRISCA_ENGINE_LOG") != nullptr;
  if (show) std::fputs(line, stderr);
}

// The system's sockets, with datagrams dropped on receipt once armed.
class DroppingNetIo final : public IMVNetIo {
 public:
  void Arm(double rate, uint32_t seed) {
    std::lock_guard<std::mutex> guard(mu_);
    dropper_ = std::make_unique<bench::Dropper>(rate, seed);
  }
  uint64_t Dropped() const { return dropped_.load(); }

  int Socket(int family, int type) override {
    const int fd = sys_->Socket(family, type);
    if (fd >= 0 && type == SOCK_DGRAM) {
      std::lock_guard<std::mutex> guard(mu_);
      fds_.insert(fd);
    }
    return fd;
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> guard(mu_);
      fds_.erase(fd);
    }
    return sys_->Close(fd);
  }
  // The datagrams the kernel dropped for a full receive buffer on this
  // network's open sockets.
  uint64_t KernelDrops() {
    std::set<unsigned long> inodes;
    {
      std::lock_guard<std::mutex> guard(mu_);
      for (int fd : fds_) {
        struct stat st {};
        if (fstat(fd, &st) == 0) inodes.insert(static_cast<unsigned long>(st.st_ino));
      }
    }
    uint64_t drops = 0;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string f[13];
      for (std::string& v : f) fields >> v;
      if (inodes.count(std::strtoul(f[9].c_str(), nullptr, 10)) != 0) drops += std::strtoull(f[12].c_str(), nullptr, 10);
    }
    return drops;
  }
  int SetSockOpt(int fd, int level, int name, const void* value, socklen_t len) override {
    return sys_->SetSockOpt(fd, level, name, value, len);
  }
  int GetSockOpt(int fd, int level, int name, void* value, socklen_t* len) override {
    return sys_->GetSockOpt(fd, level, name, value, len);
  }
  int Bind(int fd, const sockaddr* addr, socklen_t len) override { return sys_->Bind(fd, addr, len); }
  int GetSockName(int fd, sockaddr* addr, socklen_t* len) override { return sys_->GetSockName(fd, addr, len); }
  int Connect(int fd, const sockaddr* addr, socklen_t len) override { return sys_->Connect(fd, addr, len); }
  ssize_t SendTo(int fd, const void* data, size_t len, const sockaddr* to, socklen_t tolen, uint32_t ttl) override {
    return sys_->SendTo(fd, data, len, to, tolen, ttl);
  }
  // A dropped datagram is read and forgotten; the caller gets the next one.
  ssize_t RecvFrom(int fd, void* buf, size_t cap, sockaddr* from, socklen_t* fromlen) override {
    const socklen_t room = fromlen != nullptr ? *fromlen : 0;
    for (;;) {
      const ssize_t n = sys_->RecvFrom(fd, buf, cap, from, fromlen);
      if (n < 0 || !Drop()) return n;
      dropped_.fetch_add(1);
      if (fromlen != nullptr) *fromlen = room;
    }
  }
  int Poll(pollfd* fds, nfds_t count, int timeoutMs) override { return sys_->Poll(fds, count, timeoutMs); }
  int Errno() override { return sys_->Errno(); }

 private:
  bool Drop() {
    std::lock_guard<std::mutex> guard(mu_);
    return dropper_ != nullptr && dropper_->Drop();
  }

  IMVNetIo* const sys_ = mvNetIoSys();
  std::mutex mu_;
  std::unique_ptr<bench::Dropper> dropper_;
  std::set<int> fds_;
  std::atomic<uint64_t> dropped_{0};
};

// The camera's and the client's network.
DroppingNetIo g_io[2];

// Node makers of the two instances: the product node on a socket module
// whose UDP4 driver runs on that instance's network.
template <int N>
IMVNode* CreateNode() {
  auto sock = std::make_unique<CMVSocket>();
  sock->Proc()->SetDriver(MV_DRIV_UDP4, std::make_unique<CMVSocketUDP4>(&g_io[N]));
  return new (std::nothrow) CMVNode(std::make_unique<CMVSessionSockets>(std::move(sock)));
}

uint32_t Loopback(MV_ADDR* local, const MV_ADDR*) {
  *local = MV_ADDR{};
  local->ip[3] = 0x0100007F;
  return 1;
}

// Waits up to seconds for event want on instance id; its session in *sess.
bool WaitEvent(uint32_t id, uint32_t want, uint32_t* sess, int seconds) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    uint32_t s = 0, e = 0, p = kAnyPrio;
    if (mvEvent(id, &s, &e, &p, 100) == 0 && e == want) {
      if (sess != nullptr) *sess = s;
      return true;
    }
  }
  return false;
}

// The server, the two instances and the session between them.
class Engine {
 public:
  ~Engine() {
    if (cli != 0) mvCleanup(cli);
    if (dev != 0) mvCleanup(dev);
    server_.reset();
    if (timers_) mvTimerCleanup();
  }

  // nullptr when the session is up, else what failed.
  const char* Start() {
    MonitorLogInstall(&EngineLog);
    MonitorEnv& env = mvMonitorEnv();
    env = MonitorEnv{};
    env.selectAddr = &Loopback;
    // The server's node runs before any instance starts the timer service.
    if (mvTimerInit(1024) != 1) return "timer service";
    timers_ = true;
    server_ = std::make_unique<CMVServerApp>(std::make_unique<CMVSessionSockets>());
    server_->AddUser("_CMR_dev1", "pw-dev");
    server_->AddUser("_CLT_*", "pw-cli");
    if (server_->Node().SetAddr("0:0:0:127.0.0.1:0:0") != 1 || !server_->Start()) return "server start";
    auto& sock = static_cast<CMVSessionSockets&>(server_->Node().Sockets()).Socket();
    MV_ADDR a{};
    for (int i = 0; i < 1000 && (sock.GetAddr(&a, MV_ADDR_IPV4) != 1 || a.port == 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (a.port == 0) return "server address";
    const std::string svr = "127.0.0.1:" + std::to_string(a.port);

    MV_INIT_PARAM p{};
    p.uBufSize[kPrio] = kRingBlocks;
    env.createNode = &CreateNode<0>;
    if (mvInitialize(&dev, MV_MODE_CAMERA, "dev1", "pw-dev", svr.c_str(), "", &p, &EngineLog) != 0) {
      dev = 0;
      return "camera mvInitialize";
    }
    env.createNode = &CreateNode<1>;
    if (mvInitialize(&cli, MV_MODE_CLIENT, "cli1", "pw-cli", svr.c_str(), "", &p, &EngineLog) != 0) {
      cli = 0;
      return "client mvInitialize";
    }
    if (!WaitEvent(dev, MV_EVENT_LOGIN, nullptr, 60)) return "camera login";
    if (!WaitEvent(cli, MV_EVENT_LOGIN, nullptr, 60)) return "client login";
    if (mvOpen(cli, "dev1", &cliSess) != 0) return "mvOpen";
    uint32_t opened = 0;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while ((opened != cliSess || devSess == 0) && Clock::now() < until) {
      for (uint32_t id : {cli, dev}) {
        uint32_t s = 0, e = 0, prio = kAnyPrio;
        if (mvEvent(id, &s, &e, &prio, 50) != 0 || e != MV_EVENT_CONNECT) continue;
        (id == cli ? opened : devSess) = s;
      }
    }
    return opened == cliSess && devSess != 0 ? nullptr : "session connect";
  }

  uint32_t dev = 0, cli = 0;
  uint32_t devSess = 0, cliSess = 0;

 private:
  bool timers_ = false;
  std::unique_ptr<CMVServerApp> server_;
};

// Camera to client, total bytes at kPrio.
bench::RunResult EngineBulk(const Engine& eng, uint64_t total) {
  bench::RunResult r;
  std::atomic<bool> stop{false};
  std::atomic<const char*> sendFailure{nullptr};
  const double cpu0 = bench::CpuSeconds();
  const auto t0 = Clock::now();
  const auto end = t0 + kRunLimit;
  std::thread sender([&] {
    uint64_t queued = 0;
    while (queued < total && !stop && Clock::now() < end) {
      const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kMsgBytes, total - queued));
      const int32_t n = mvWrite(eng.dev, eng.devSess, ThePattern().At(queued), len, kPrio);
      if (n == static_cast<int32_t>(len)) {
        queued += len;
      } else if (n == MV_ERROR_WOULDBLOCK) {
        uint32_t s = eng.devSess, e = 0, p = kPrio;
        mvEvent(eng.dev, &s, &e, &p, 100);
      } else {
        sendFailure = "mvWrite failed";
        return;
      }
    }
  });
  std::vector<uint8_t> buf(kMsgBytes);
  while (r.failure == nullptr && r.bytes < total && Clock::now() < end) {
    if (sendFailure.load() != nullptr) r.failure = sendFailure.load();
    uint32_t s = 0, e = 0, p = kAnyPrio;
    if (mvEvent(eng.cli, &s, &e, &p, 100) != 0 || s != eng.cliSess) continue;
    if (e == MV_EVENT_CLOSE || e == MV_EVENT_OFFLINE) r.failure = "session closed";
    if (e != MV_EVENT_READ) continue;
    for (;;) {
      uint32_t prio = kAnyPrio;
      const int32_t n = mvRead(eng.cli, eng.cliSess, buf.data(), static_cast<uint32_t>(buf.size()), &prio);
      if (n == MV_ERROR_NODATA) break;
      if (n <= 0) {
        r.failure = "mvRead failed";
        break;
      }
      if (prio != kPrio || r.bytes + static_cast<uint64_t>(n) > total ||
          std::memcmp(buf.data(), ThePattern().At(r.bytes), static_cast<size_t>(n)) != 0) {
        r.failure = "data mismatch";
        break;
      }
      r.bytes += static_cast<uint64_t>(n);
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = bench::CpuSeconds() - cpu0;
  stop = true;
  sender.join();
  if (r.failure == nullptr && sendFailure.load() != nullptr) r.failure = sendFailure.load();
  if (r.failure == nullptr && r.bytes != total) r.failure = "not finished in 60 s";
  return r;
}

// The camera's side of the echo: every message back on its priority.
class CameraEcho {
 public:
  explicit CameraEcho(const Engine& eng) : eng_(eng), thread_([this] { Run(); }) {}
  ~CameraEcho() {
    stop_ = true;
    thread_.join();
  }
  const char* Failure() const { return failure_.load(); }

 private:
  void Run() {
    std::vector<uint8_t> buf(kMsgBytes);
    std::vector<std::vector<uint8_t>> held;
    while (!stop_ && failure_.load() == nullptr) {
      uint32_t s = held.empty() ? 0 : eng_.devSess, e = 0, p = kAnyPrio;
      if (mvEvent(eng_.dev, &s, &e, &p, 100) == 0 && s == eng_.devSess && e == MV_EVENT_READ) {
        for (;;) {
          uint32_t prio = kAnyPrio;
          const int32_t n = mvRead(eng_.dev, eng_.devSess, buf.data(), static_cast<uint32_t>(buf.size()), &prio);
          if (n == MV_ERROR_NODATA) break;
          if (n <= 0) {
            failure_ = "echo mvRead failed";
            break;
          }
          held.emplace_back(buf.begin(), buf.begin() + n);
        }
      }
      while (!held.empty()) {
        const int32_t n =
            mvWrite(eng_.dev, eng_.devSess, held.front().data(), static_cast<uint32_t>(held.front().size()), kPrio);
        if (n == MV_ERROR_WOULDBLOCK) break;
        if (n != static_cast<int32_t>(held.front().size())) failure_ = "echo mvWrite failed";
        held.erase(held.begin());
      }
    }
  }

  const Engine& eng_;
  std::atomic<bool> stop_{false};
  std::atomic<const char*> failure_{nullptr};
  std::thread thread_;
};

bench::EchoResult EngineEcho(const Engine& eng, uint32_t count) {
  bench::EchoResult r;
  CameraEcho echo(eng);
  // Room for any message, so that one that is not the echo shows as a mismatch.
  std::vector<uint8_t> buf(kMsgBytes);
  const auto end = Clock::now() + kRunLimit;
  for (uint32_t i = 0; i < count && r.failure == nullptr; ++i) {
    const uint8_t* want = ThePattern().At(static_cast<uint64_t>(i) * kEchoBytes);
    const auto t0 = Clock::now();
    if (mvWrite(eng.cli, eng.cliSess, want, kEchoBytes, kPrio) != static_cast<int32_t>(kEchoBytes)) {
      r.failure = "mvWrite failed";
      break;
    }
    bool back = false;
    while (!back && r.failure == nullptr) {
      if (Clock::now() >= end) r.failure = "echo not finished in 60 s";
      if (echo.Failure() != nullptr) r.failure = echo.Failure();
      uint32_t s = 0, e = 0, p = kAnyPrio;
      if (r.failure != nullptr || mvEvent(eng.cli, &s, &e, &p, 100) != 0 || s != eng.cliSess) continue;
      if (e == MV_EVENT_CLOSE || e == MV_EVENT_OFFLINE) r.failure = "session closed";
      if (e != MV_EVENT_READ) continue;
      uint32_t prio = kAnyPrio;
      const int32_t n = mvRead(eng.cli, eng.cliSess, buf.data(), static_cast<uint32_t>(buf.size()), &prio);
      if (n == MV_ERROR_NODATA) continue;
      if (n != static_cast<int32_t>(kEchoBytes) || prio != kPrio || std::memcmp(buf.data(), want, kEchoBytes) != 0) {
        r.failure = "echo mismatch";
        break;
      }
      back = true;
    }
    if (back) r.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return r;
}

// One loss case: every side on the same work; one line.
bool RunCase(Engine& eng, double lossPct, uint64_t total, uint32_t trips) {
  const double loss = lossPct / 100.0;
  const uint32_t seed = 100 + static_cast<uint32_t>(lossPct * 10);
  g_io[0].Arm(loss, seed);
  g_io[1].Arm(loss, seed + 1);
  const uint64_t dropped0 = g_io[0].Dropped() + g_io[1].Dropped();
  const uint64_t kernel0 = g_io[0].KernelDrops() + g_io[1].KernelDrops();
  const bench::RunResult bulk = EngineBulk(eng, total);
  // A transfer that fell short leaves its messages on the session: the echo
  // would only read those.
  bench::EchoResult echo;
  if (bulk.failure == nullptr) {
    echo = EngineEcho(eng, trips);
  } else {
    echo.failure = "not run after the failed transfer";
  }
  const uint64_t dropped = g_io[0].Dropped() + g_io[1].Dropped() - dropped0;
  const uint64_t kernel = g_io[0].KernelDrops() + g_io[1].KernelDrops() - kernel0;
  g_io[0].Arm(0, 0);
  g_io[1].Arm(0, 0);
  const bench::RunResult enet = bench::RunEnet(
      {.msgBytes = kMsgBytes, .inFlight = kInFlight, .loss = loss, .total = total, .seed = seed, .limit = kRunLimit});
  const bench::EchoResult enetEcho = bench::RunEnetEcho(kEchoBytes, trips, loss, seed, kRunLimit);
  const bench::RunResult tcp = bench::RunTcp(total, kRunLimit);

  std::string failed;
  auto note = [&](const char* who, const char* failure, double got, double want, const char* unit) {
    if (failure == nullptr) return;
    char text[160];
    std::snprintf(text, sizeof text, " %s: %s, %.1f of %.1f %s;", who, failure, got, want, unit);
    failed += text;
  };
  const double mb = static_cast<double>(total) / bench::kMB;
  note("p2p", bulk.failure, static_cast<double>(bulk.bytes) / bench::kMB, mb, "MB");
  note("p2p echo", echo.failure, static_cast<double>(echo.us.size()), trips, "round trips");
  note("enet", enet.failure, static_cast<double>(enet.bytes) / bench::kMB, mb, "MB");
  note("enet echo", enetEcho.failure, static_cast<double>(enetEcho.us.size()), trips, "round trips");
  note("tcp", tcp.failure, static_cast<double>(tcp.bytes) / bench::kMB, mb, "MB");
  std::fprintf(stderr,
               "  loss=%g p2p %.1f s, %.4f cpu s/MB, %llu datagrams dropped, %llu more by the kernel (receive buffer "
               "full); enet %.1f s, %.4f cpu s/MB\n",
               lossPct, bulk.seconds, bulk.CpuPerMb(), static_cast<unsigned long long>(dropped),
               static_cast<unsigned long long>(kernel), enet.seconds, enet.CpuPerMb());

  char ratio[32] = "-";
  if (failed.empty() && enet.MbPerS() > 0) std::snprintf(ratio, sizeof ratio, "%.3f", bulk.MbPerS() / enet.MbPerS());
  std::printf(
      "p2p loss=%g mb_per_s=%.2f enet_mb_per_s=%.2f ratio_enet=%s p50_us=%.0f p99_us=%.0f enet_p50_us=%.0f "
      "enet_p99_us=%.0f tcp_mb_per_s=%.1f%s%s\n",
      lossPct, bulk.MbPerS(), enet.MbPerS(), ratio, bench::Percentile(echo.us, 50), bench::Percentile(echo.us, 99),
      bench::Percentile(enetEcho.us, 50), bench::Percentile(enetEcho.us, 99), tcp.MbPerS(),
      failed.empty() ? "" : " FAILED:", failed.c_str());
  std::fflush(stdout);
  return failed.empty();
}

uint64_t Number(int argc, char** argv, int index, uint64_t fallback, uint64_t most, const char* what) {
  if (argc <= index) return fallback;
  char* endp = nullptr;
  const unsigned long long v = std::strtoull(argv[index], &endp, 10);
  if (endp == argv[index] || *endp != 0 || v == 0 || v > most) {
    std::fprintf(stderr, "bench_p2p: %s must be a whole number from 1 to %llu\n", what,
                 static_cast<unsigned long long>(most));
    std::exit(2);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = Number(argc, argv, 1, 50, 100000, "MB") * 1024 * 1024;
  const auto trips = static_cast<uint32_t>(Number(argc, argv, 2, 1000, 1000000, "round trips"));
  const std::string losses = argc > 3 ? argv[3] : "all";
  if (losses != "0" && losses != "1" && losses != "all") {
    std::fprintf(stderr, "bench_p2p: loss must be 0, 1 or all\n");
    return 2;
  }
  if (enet_initialize() != 0) {
    std::fprintf(stderr, "bench_p2p: ENet did not start\n");
    return 2;
  }
  ThePattern();
  bool ok = true;
  {
    Engine eng;
    if (const char* failure = eng.Start(); failure != nullptr) {
      std::printf("p2p engine start failed: %s\n", failure);
      ok = false;
    } else {
      for (const double loss : {0.0, 1.0}) {
        if (losses == "all" || std::stod(losses) == loss) ok = RunCase(eng, loss, total, trips) && ok;
      }
    }
  }
  enet_deinitialize();
  return ok ? 0 : 1;
}
