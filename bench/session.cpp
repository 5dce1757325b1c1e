// Bulk transfer through one session pair (two socket modules in server mode,
// plain-UDP test driver on 127.0.0.1) beside ENet's reliable channel and a
// plain TCP connection over loopback, in the same binary and on the same work:
// the same 10240-byte messages and byte count, the same bound on messages in
// flight (the session's send ring in messages), the same seeded loss applied
// on receipt to every datagram of both ends. TCP carries the bytes unbounded
// and without loss as a ceiling.
//
// First, per parameter set, what one idle Initialize costs:
//   module params=default|node init_ms=X rss_kb=Y
// Then one line per case (parameter set x loss x priority), the median of
// three runs, spread = slowest to fastest session run (max/min):
//   session params=P prio=N loss=PCT mb_per_s=X enet_mb_per_s=Y ratio_enet=R
//     cpu_s_per_mb=C enet_cpu_s_per_mb=D tcp_mb_per_s=T spread=S
// Every byte is checked on every side. A run that does not finish within 60 s
// or delivers a wrong byte fails its case: the line then says what was reached
// and prints no ratio, and the program exits with 1.
//
// Arguments: [MB per run, default 50] [params: default|node|all, default all]
// [prio: 0|3|all] [loss: 0|1|5|all]. BENCH_SESSION_TICK_MS (default 50) runs
// the modules' tick faster or slower, to tell the session timers' share of a
// result from the code's; figures are only comparable at 50.
#include <enet/enet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/reference_peers.h"
#include "bench/common/transfer.h"
#include "p2p/transport/mv_socket.h"
#include "p2p/transport/mv_socket_packets.h"
#include "tests/support/udp_test_driver.h"

using brisca::test::UdpTestDriver;

namespace {

using bench::Clock;
using bench::Dropper;
using bench::kMB;
using bench::Median;
using bench::RunResult;
using bench::ThePattern;

constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr uint32_t kMsgBytes = 8 * MV_SOCK_BLOCK_DATA;  // 10240
constexpr int kRuns = 3;

long RssKb() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

// ---- parameter sets -------------------------------------------------------

struct ParamSet {
  const char* name;
  MV_SOCK_PARAM param;
};

MV_SOCK_PARAM NodeParam() {
  // As a node derives them from its defaults: 520 peers, rings 128/128/256/256
  // for sending and one and a half times that for receiving.
  MV_SOCK_PARAM p{};
  const uint16_t base[4] = {128, 128, 256, 256};
  p.usSockCount = 520;
  p.usNewCount = 8;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    p.usSendRing[i] = base[i];
    p.usRecvRing[i] = static_cast<uint16_t>(base[i] + base[i] / 2);
    sum += p.usSendRing[i] + p.usRecvRing[i];
  }
  const uint16_t budget = static_cast<uint16_t>(static_cast<uint32_t>(0.5f * 520.0f * static_cast<float>(sum)));
  p.usBufBudget = budget != 0 ? budget : 1;
  return p;
}

std::vector<ParamSet> ParamSets() { return {{"default", MV_SOCK_PARAM{}}, {"node", NodeParam()}}; }

uint32_t SendRingOf(const MV_SOCK_PARAM& p, uint32_t prio) { return p.usSendRing[prio] != 0 ? p.usSendRing[prio] : 16; }

// ---- session side ---------------------------------------------------------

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
  explicit Side(const MV_SOCK_PARAM& param) : node_(this) {
    auto driver = std::make_unique<UdpTestDriver>(MV_ADDR_TYPE_UDP4);
    drv = driver.get();
    sock.Proc()->SetDriver(MV_DRIV_UDP4, std::move(driver));
    sock.timing.tickMs = 0;  // ticked by the bench's own 50 ms thread
    MV_SOCK_PARAM p = param;
    p.usServer = 1;
    sock.SetParam(&p);
    sock.SetNode(&node_);
    MV_ADDR own = brisca::test::Loopback4(0);
    sock.SetAddr(&own);
  }
  ~Side() { sock.Clean(); }

  bool Start(const char* name) {
    return sock.Initialize() == 1 && drv->WaitAddress(2000) && sock.SetSelfName(name) == 1;
  }

  void DropOnReceipt(double rate, uint32_t seed) {
    auto dropper = std::make_shared<Dropper>(rate, seed);
    drv->SetRecvFilter([dropper](const uint8_t*, uint32_t, const MV_ADDR&) { return !dropper->Drop(); });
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
        Feed();  // room came back: the sender refills from the event, as a node does
        break;
      case MV_SOCK_EVENT_RECEIVE:
        Drain(prio);
        break;
      default:
        break;
    }
    // The waiters care about the session's state and the end of the transfer,
    // not about every block.
    const bool wanted = code == MV_SOCK_EVENT_CONNECT || code == MV_SOCK_EVENT_CLOSE ||
                        (code == MV_SOCK_EVENT_RECEIVE && recvBytes.load() >= expect.load());
    if (wanted) {
      {
        std::lock_guard<std::mutex> guard(mu_);
        ++events_;
      }
      cv_.notify_all();
    }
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

  // The sending side queues prio messages from the pattern up to total bytes.
  void StartFeed(uint32_t prio, uint64_t total) {
    {
      std::lock_guard<std::mutex> guard(feedMu_);
      feedPrio_ = prio;
      feedTotal_ = total;
      feeding_ = true;
    }
    Feed();
  }

  // Queues messages while the send ring has room.
  void Feed() {
    std::lock_guard<std::mutex> guard(feedMu_);
    while (feeding_ && queued < feedTotal_) {
      const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kMsgBytes, feedTotal_ - queued));
      MV_SOCK_IO io{};
      io.uPrio = feedPrio_;
      io.uSize = len;
      io.pData = const_cast<uint8_t*>(ThePattern().At(queued));
      const int32_t n = sock.Send(static_cast<uint32_t>(index.load()), &io, 0);
      if (n < 0) sendFailed = true;
      if (n <= 0) break;
      queued += static_cast<uint64_t>(n);
    }
  }

  void StopFeed() {
    std::lock_guard<std::mutex> guard(feedMu_);
    feeding_ = false;
  }

  void WaitEvent(uint32_t ms) {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t seen = events_;
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return events_ != seen; });
  }

  CMVSocket sock;
  UdpTestDriver* drv = nullptr;
  std::atomic<int32_t> index{-1};
  std::atomic<bool> connected{false}, closed{false}, corrupt{false};
  std::atomic<uint64_t> sentBytes{0}, recvBytes{0}, queued{0};
  std::atomic<bool> sendFailed{false};
  std::atomic<uint64_t> expect{~uint64_t{0}};  // receiving side: bytes that end the transfer

 private:
  std::mutex feedMu_;
  bool feeding_ = false;
  uint32_t feedPrio_ = 0;
  uint64_t feedTotal_ = 0;
  BenchNode node_;
  std::vector<uint8_t> rx_ = std::vector<uint8_t>(kMsgBytes);
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t events_ = 0;
};

uint32_t BenchNode::SockEvent(uint32_t code, uint32_t prio, uint32_t, uint32_t v1, uint32_t, uint32_t v3) {
  return side_->OnEvent(code, prio, v1, v3);
}

uint32_t TickMs() {
  const char* text = std::getenv("BENCH_SESSION_TICK_MS");
  const long v = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return v > 0 && v <= 1000 ? static_cast<uint32_t>(v) : 50;
}

// The 50 ms timer of both modules.
class Ticks {
 public:
  Ticks(CMVSocket* a, CMVSocket* b)
      : thread_([=, this] {
          auto next = Clock::now();
          const auto period = std::chrono::milliseconds(TickMs());
          std::unique_lock<std::mutex> lock(mu_);
          while (!stop_) {
            a->TimerProc();
            b->TimerProc();
            next += period;
            cv_.wait_until(lock, next, [this] { return stop_; });
          }
        }) {}
  ~Ticks() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

RunResult RunSession(const MV_SOCK_PARAM& param, uint32_t prio, double loss, uint64_t total, uint32_t seed) {
  RunResult r;
  Side a(param), b(param);
  if (!a.Start("A") || !b.Start("B")) {
    r.failure = "start failed";
    return r;
  }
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
  a.DropOnReceipt(loss, seed);
  b.DropOnReceipt(loss, seed + 1);
  const uint64_t sent0 = a.drv->Sent();

  const double cpu0 = bench::CpuSeconds();
  const auto t0 = Clock::now();
  const auto end = t0 + kRunLimit;
  b.expect = total;
  a.StartFeed(prio, total);
  while (r.failure == nullptr && b.recvBytes < total && Clock::now() < end) {
    if (a.closed || b.closed) r.failure = "session closed";
    if (a.sendFailed) r.failure = "Send failed";
    b.WaitEvent(20);
  }
  a.StopFeed();
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = bench::CpuSeconds() - cpu0;
  r.bytes = b.recvBytes;
  const uint64_t blocks = (total + MV_SOCK_BLOCK_DATA - 1) / MV_SOCK_BLOCK_DATA;
  const uint64_t data = a.drv->Sent() - sent0;
  r.resends = data > blocks ? data - blocks : 0;
  if (b.corrupt) r.failure = "data mismatch";
  if (r.failure == nullptr && r.bytes != total) r.failure = "not finished in 60 s";
  return r;
}

// ---- idle module ------------------------------------------------------------

bool IdleModule(const ParamSet& set) {
  // A first module warms the allocator and the thread machinery, so the
  // second one shows what an Initialize itself adds.
  for (int round = 0; round < 2; ++round) {
    Side side(set.param);
    const long rss0 = RssKb();
    const auto t0 = Clock::now();
    const bool ok = side.sock.Initialize() == 1;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const long rss1 = RssKb();
    if (!ok) {
      std::printf("module params=%s init failed\n", set.name);
      return false;
    }
    if (round == 1) std::printf("module params=%s init_ms=%.2f rss_kb=%ld\n", set.name, ms, rss1 - rss0);
  }
  std::fflush(stdout);
  return true;
}

// ---- cases -------------------------------------------------------------------

bool RunCase(const ParamSet& set, uint32_t prio, double lossPct, uint64_t total) {
  const double loss = lossPct / 100.0;
  const uint32_t inFlight = std::max<uint32_t>(SendRingOf(set.param, prio) / 8, 1);  // messages of 8 blocks
  std::vector<double> mb, enetMb, cpu, enetCpu, tcpMb;
  uint64_t resends = 0;
  std::string failed;
  for (int run = 0; run < kRuns; ++run) {
    const uint32_t seed = 1000 * static_cast<uint32_t>(run) + 10 * prio + static_cast<uint32_t>(lossPct);
    const RunResult tcp = bench::RunTcp(total, kRunLimit);
    const RunResult s = RunSession(set.param, prio, loss, total, seed);
    const RunResult e = bench::RunEnet(
        {.msgBytes = kMsgBytes, .inFlight = inFlight, .loss = loss, .total = total, .seed = seed, .limit = kRunLimit});
    char note[256];
    for (const auto& [who, res] : {std::pair{"session", &s}, std::pair{"enet", &e}, std::pair{"tcp", &tcp}}) {
      if (res->failure == nullptr) continue;
      std::snprintf(note, sizeof(note), " run %d %s: %s, reached %.1f of %.1f MB in %.1f s;", run + 1, who,
                    res->failure, static_cast<double>(res->bytes) / kMB, static_cast<double>(total) / kMB,
                    res->seconds);
      failed += note;
    }
    mb.push_back(s.MbPerS());
    cpu.push_back(s.CpuPerMb());
    enetMb.push_back(e.MbPerS());
    enetCpu.push_back(e.CpuPerMb());
    tcpMb.push_back(tcp.MbPerS());
    resends += s.resends;
    std::fprintf(stderr, "  run %d params=%s prio=%u loss=%g session %.2f MB/s %.4f s/MB resends=%llu, enet %.2f MB/s %.4f s/MB, tcp %.1f MB/s\n",
                 run + 1, set.name, prio, lossPct, s.MbPerS(), s.CpuPerMb(), static_cast<unsigned long long>(s.resends),
                 e.MbPerS(), e.CpuPerMb(), tcp.MbPerS());
  }
  const double m = Median(mb), em = Median(enetMb);
  const double lo = *std::min_element(mb.begin(), mb.end()), hi = *std::max_element(mb.begin(), mb.end());
  if (!failed.empty()) {
    std::printf(
        "session params=%s prio=%u loss=%g mb_per_s=%.2f enet_mb_per_s=%.2f ratio_enet=- cpu_s_per_mb=%.5f "
        "enet_cpu_s_per_mb=%.5f tcp_mb_per_s=%.1f spread=- FAILED:%s\n",
        set.name, prio, lossPct, m, em, Median(cpu), Median(enetCpu), Median(tcpMb), failed.c_str());
    std::fflush(stdout);
    return false;
  }
  std::printf(
      "session params=%s prio=%u loss=%g mb_per_s=%.2f enet_mb_per_s=%.2f ratio_enet=%.3f cpu_s_per_mb=%.5f "
      "enet_cpu_s_per_mb=%.5f tcp_mb_per_s=%.1f spread=%.2f\n",
      set.name, prio, lossPct, m, em, em > 0 ? m / em : 0, Median(cpu), Median(enetCpu), Median(tcpMb),
      lo > 0 ? hi / lo : 0);
  std::fflush(stdout);
  return true;
}

uint64_t SizeMb(int argc, char** argv) {
  const char* text = argc > 1 ? argv[1] : std::getenv("BENCH_SESSION_MB");
  if (text == nullptr || *text == 0) return 50;
  char* endp = nullptr;
  const unsigned long long v = std::strtoull(text, &endp, 10);
  if (endp == text || *endp != 0 || v == 0 || v > 100000) {
    std::fprintf(stderr, "bench_session: size must be a whole number of MB (1..100000)\n");
    std::exit(2);
  }
  return v;
}

bool Selected(int argc, char** argv, int index, const std::string& value) {
  return argc <= index || std::string(argv[index]) == "all" || value == argv[index];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = SizeMb(argc, argv) * 1024 * 1024;
  if (enet_initialize() != 0) {
    std::fprintf(stderr, "bench_session: ENet did not start\n");
    return 2;
  }
  ThePattern();
  bool ok = true;
  const std::vector<ParamSet> sets = ParamSets();
  for (const ParamSet& set : sets) {
    if (Selected(argc, argv, 2, set.name)) ok = IdleModule(set) && ok;
  }
  for (const ParamSet& set : sets) {
    if (!Selected(argc, argv, 2, set.name)) continue;
    for (const double loss : {0.0, 1.0, 5.0}) {
      char lossText[16];
      std::snprintf(lossText, sizeof(lossText), "%g", loss);
      if (!Selected(argc, argv, 4, lossText)) continue;
      for (const uint32_t prio : {0u, 3u}) {
        if (Selected(argc, argv, 3, std::to_string(prio))) ok = RunCase(set, prio, loss, total) && ok;
      }
    }
  }
  enet_deinitialize();
  return ok ? 0 : 1;
}
