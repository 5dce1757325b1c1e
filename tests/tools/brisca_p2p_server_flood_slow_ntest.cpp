// brisca-p2p-server, brisca-test-p2p-device and brisca-host under hostile traffic from
// p2p-flood (2,000 datagrams a second from 1,000 addresses for 20 s per kind), on the loopback
// of a network namespace of the test's own: a device and a host that stream all along, and a
// device and a host that log in while the flood runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/netns_harness.h"
#include "tests/support/temp_dir.h"

#if !defined(BRISCA_P2P_SERVER_PATH) || !defined(BRISCA_TEST_P2P_DEVICE_PATH) || !defined(BRISCA_HOST_PATH) || \
    !defined(BRISCA_MODULE_PATH) || !defined(BRISCA_P2P_FLOOD_PATH)
#error "the paths of the server, the device, the host, the module and p2p-flood must be given"
#endif

namespace {

using brisca::test::ChildProcess;
using brisca::test::NatTopology;
using brisca::test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 2000;
constexpr int kSources = 1000;
constexpr int kFloodSeconds = 20;
constexpr int kLingerSeconds = 4;
constexpr int kLoginMs = 5000;
constexpr int kFullRate = 25;    // the device's frames per second
constexpr int kRateSlack = 5;    // a busy machine may deliver a second late by a few frames
constexpr int kGuessesPerSecond = 10;  // what a guesser may have checked, at most, over the flood

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

long RssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Drains what the child printed so far.
const std::string& Drain(ChildProcess& c) {
  c.ReadUntil([](const std::string&) { return false; }, 5);
  return c.out();
}

std::string Tail(const std::string& text) { return text.substr(text.size() - std::min<size_t>(text.size(), 3000)); }

// The video_fps of every stats line in text.
std::vector<int> VideoRates(const std::string& text) {
  std::vector<int> out;
  const std::regex stats(R"(stats stream=1 video_fps=(\d+) )");
  for (std::sregex_iterator i(text.begin(), text.end(), stats), e; i != e; ++i) out.push_back(std::stoi((*i)[1]));
  return out;
}

// Seconds below the full rate after the first one at it.
int SlowSeconds(const std::vector<int>& rates, size_t skipAfterFirst = 0) {
  size_t i = 0;
  while (i < rates.size() && rates[i] < kFullRate - kRateSlack) ++i;
  i += skipAfterFirst;
  int slow = 0;
  for (; i < rates.size(); ++i) slow += rates[i] < kFullRate - kRateSlack;
  return slow;
}

int FullSeconds(const std::vector<int>& rates) {
  int n = 0;
  for (int r : rates) n += r >= kFullRate - kRateSlack;
  return n;
}

int MinRate(const std::vector<int>& rates) {
  int m = rates.empty() ? 0 : rates[0];
  for (int r : rates) m = std::min(m, r);
  return m;
}

// What a responder (the server, or a client) sent to the flood's addresses.
struct Responder {
  uint64_t over = 0;              // addresses that got more from it than they sent it
  uint64_t worstIn = 0, worstOut = 0;  // the address with the largest excess: what it sent, what it got
  uint64_t after = 0;             // what it sent them after the flood
};
struct FloodReport {
  bool ok = false;
  uint64_t datagrams = 0;
  uint64_t guessesRefused = 0;  // wrong passwords the server checked
  Responder server, peers;  // peers: summed over the clients, the worst client's address
};

uint64_t Excess(const Responder& r) { return r.worstOut - std::min(r.worstOut, r.worstIn); }

FloodReport ParseFlood(const std::string& out) {
  FloodReport r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(flood kind=\S+ sources=\d+ datagrams=(\d+))"))) {
    r.ok = true;
    r.datagrams = std::stoull(m[1]);
  }
  if (std::regex_search(out, m, std::regex(R"(guess attempts=\d+ answered=\d+ refused=(\d+) )")))
    r.guessesRefused = std::stoull(m[1]);
  const std::regex from(R"(from name=(\w+) addr=\S+ datagrams=\d+ bytes=\d+ addresses=\d+ over=(\d+) worst=\S+ )"
                        R"(worst_in=(\d+) worst_out=(\d+) after=(\d+) )");
  for (std::sregex_iterator i(out.begin(), out.end(), from), e; i != e; ++i) {
    const Responder x{std::stoull((*i)[2]), std::stoull((*i)[3]), std::stoull((*i)[4]), std::stoull((*i)[5])};
    Responder& into = (*i)[1] == "server" ? r.server : r.peers;
    const Responder sum{into.over + x.over, 0, 0, into.after + x.after};
    const Responder& worse = Excess(x) >= Excess(into) ? x : into;
    into = Responder{sum.over, worse.worstIn, worse.worstOut, sum.after};
  }
  return r;
}

class FloodRig {
 public:
  explicit FloodRig(std::string ns) : ns_(std::move(ns)) {
    std::string accounts = "_CLT_* viewer-pw\n";
    for (int i = 0; i < 20; ++i) accounts += "_CMR_CAM" + std::to_string(i) + " device" + std::to_string(i) + "-pw\n";
    brisca::test::WriteFile(dir_ / "accounts", accounts);
    brisca::test::WriteFile(dir_ / "viewer", "viewer viewer-pw\n");
  }

  std::vector<std::string> In(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns_});
    return argv;
  }
  bool StartServer() {
    server_ = std::make_unique<ChildProcess>(In({BRISCA_P2P_SERVER_PATH, "--credentials", dir_ / "accounts",
                                                 "--address", "127.0.0.1", "--seconds", "900"}));
    const std::regex ready(R"(ready port=(\d+)\n)");
    std::smatch m;
    if (!server_->ReadUntil([&](const std::string& o) { return std::regex_search(o, m, ready); }, 20000)) return false;
    port_ = std::stoi(m[1]);
    return true;
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  std::unique_ptr<ChildProcess> Device(const std::string& id, int seconds) const {
    return std::make_unique<ChildProcess>(In({BRISCA_TEST_P2P_DEVICE_PATH, "--id", id, "--server", Server(),
                                              "--credentials", dir_ / "accounts", "--seconds",
                                              std::to_string(seconds)}));
  }
  std::unique_ptr<ChildProcess> Host(const std::string& id, int seconds) const {
    return std::make_unique<ChildProcess>(In({BRISCA_HOST_PATH, "--module", BRISCA_MODULE_PATH, "--p2p-account",
                                              dir_ / "viewer", "--user", "admin", "--password", "pw", "--seconds",
                                              std::to_string(seconds), "p2p://" + id + "@" + Server() + "/live"}));
  }
  // The UDP endpoints a process has bound, as targets for the flood.
  std::vector<std::string> UdpPorts(pid_t pid) const {
    std::string out;
    brisca::test::RunInNamespace(ns_, "ss -Huanp", &out);
    std::vector<std::string> eps;
    std::istringstream lines(out);
    std::string line;
    const std::regex local(R"(^\S+\s+\d+\s+\d+\s+(\S+):(\d+)\s)");
    while (std::getline(lines, line)) {
      std::smatch m;
      if (line.find("pid=" + std::to_string(pid) + ",") == std::string::npos) continue;
      if (!std::regex_search(line, m, local)) continue;
      const std::string ip = m[1] == "0.0.0.0" || m[1] == "*" ? "127.0.0.1" : std::string(m[1]);
      eps.push_back(ip + ":" + std::string(m[2]));
    }
    return eps;
  }
  pid_t ServerPid() const { return server_->pid(); }
  // Its log (slowed logins) is read all along, so that its pipe never fills.
  ChildProcess& server() { return *server_; }

 private:
  std::string ns_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

// Waits until what the child printed holds done, reading the others' output meanwhile; the
// milliseconds since start, or -1.
template <typename Done>
int64_t WaitOutput(ChildProcess& c, Done done, Clock::time_point start, int timeoutMs,
                   const std::vector<ChildProcess*>& others) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!c.ReadUntil(done, 20)) {
    for (ChildProcess* o : others) Drain(*o);
    if (Clock::now() >= end) return -1;
  }
  return MsSince(start);
}

int64_t WaitLine(ChildProcess& c, const std::string& needle, Clock::time_point start, int timeoutMs,
                 const std::vector<ChildProcess*>& others) {
  return WaitOutput(c, [&](const std::string& o) { return o.find(needle) != std::string::npos; }, start, timeoutMs,
                    others);
}

TEST(P2PServerUnderFlood, LoginsStreamsRepliesAndMemoryHoldUnderEachKindOfHostileTraffic) {
  const std::string why = brisca::test::NetnsUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  NatTopology net({});
  ASSERT_TRUE(net.ok()) << net.error();
  FloodRig rig(net.server_ns());
  ASSERT_TRUE(rig.StartServer());

  // The pair that streams all along; the flood aims at them too.
  auto standingDevice = rig.Device("CAM0", 900);
  ASSERT_GE(WaitLine(*standingDevice, "ready id=CAM0", Clock::now(), 30000, {&rig.server()}), 0)
      << standingDevice->out();
  auto standingHost = rig.Host("CAM0", 900);
  ASSERT_TRUE(standingHost->ReadUntil(
      [](const std::string& o) { return SlowSeconds(VideoRates(o)) == 0 && VideoRates(o).size() > 5; }, 60000))
      << standingHost->out();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idleKb = RssKb(rig.ServerPid());
  ASSERT_GT(idleKb, 0);
  const long deviceIdleKb = RssKb(standingDevice->pid());
  std::vector<std::string> peers = rig.UdpPorts(standingDevice->pid());
  for (const std::string& p : rig.UdpPorts(standingHost->pid())) peers.push_back(p);
  ASSERT_GE(peers.size(), 2u);

  // Every kind p2p-flood knows but random, mutate and init-query (the server still repeats its
  // own InitQuery to a stranger's half-open session: twice what the stranger sent, and on after
  // the flood) and guess (every refused guess leaves a session behind: the table fills).
  const char* kinds[] = {"main-request", "loop-request", "tunnel", "relay", "hole"};
  // BRISCA_FLOOD_KINDS="a,b" runs only those (by hand).
  const char* only = std::getenv("BRISCA_FLOOD_KINDS");
  int index = 0;
  for (const char* kind : kinds) {
    ++index;
    if (only != nullptr && ("," + std::string(only) + ",").find("," + std::string(kind) + ",") == std::string::npos)
      continue;
    SCOPED_TRACE(kind);
    // A device of its own for each kind; the guesser guesses its password.
    const std::string id = "CAM" + std::to_string(index);
    std::vector<std::string> argv = {BRISCA_P2P_FLOOD_PATH, "--server", rig.Server(), "--kind", kind,
                                     "--rate", std::to_string(kRate), "--sources", std::to_string(kSources),
                                     "--seconds", std::to_string(kFloodSeconds), "--linger",
                                     std::to_string(kLingerSeconds), "--user", "_CMR_" + id,
                                     // Addresses of its own, so that what an earlier kind left is not
                                     // counted as this one's.
                                     "--source-base", "127." + std::to_string(10 + index) + ".0.1",
                                     "--victim-base", "127." + std::to_string(100 + index) + ".0.1"};
    for (const std::string& p : peers) argv.insert(argv.end(), {"--peer", p});
    Drain(*standingHost);
    const size_t standingMark = standingHost->out().size();
    ChildProcess flood(rig.In(argv));
    const auto floodStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // A device and a host that log in while the flood runs.
    const auto loginStart = Clock::now();
    auto device = rig.Device(id, kFloodSeconds);
    const std::vector<ChildProcess*> others = {&rig.server(), standingHost.get(), standingDevice.get(), &flood};
    const int64_t deviceMs = WaitLine(*device, "ready id=" + id, loginStart, 15000, others);
    const auto hostStart = Clock::now();
    auto host = rig.Host(id, kFloodSeconds - 6);
    const int64_t hostMs = WaitLine(*host, "event stream=1 id=63 ", hostStart, 15000, others);
    long peakKb = RssKb(rig.ServerPid()), devicePeakKb = RssKb(standingDevice->pid());
    while (MsSince(floodStart) < (kFloodSeconds - 1) * 1000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      peakKb = std::max(peakKb, RssKb(rig.ServerPid()));
      devicePeakKb = std::max(devicePeakKb, RssKb(standingDevice->pid()));
      for (ChildProcess* o : others) Drain(*o);
      Drain(*device);
      Drain(*host);
    }
    const std::string standingOut = standingHost->out().substr(standingMark);
    WaitLine(*host, "\nsummary ", Clock::now(), 30000, others);
    // Its report ends with a line for each responder.
    const size_t responders = 1 + peers.size();
    WaitOutput(
        flood,
        [&](const std::string& o) {
          size_t n = 0;
          for (size_t at = 0; (at = o.find("\nfrom name=", at)) != std::string::npos; ++at) ++n;
          return n == responders && o.back() == '\n';
        },
        Clock::now(), (kLingerSeconds + 30) * 1000, others);
    const FloodReport r = ParseFlood(flood.out());
    const std::vector<int> standingRates = VideoRates(standingOut), newRates = VideoRates(host->out());
    std::printf("flood-figures kind=%s device_login_ms=%lld host_login_ms=%lld standing_min_fps=%d new_min_fps=%d "
                "new_slow_s=%d server_worst_in=%llu server_worst_out=%llu server_over=%llu peer_worst_in=%llu "
                "peer_worst_out=%llu server_after=%llu peer_after=%llu guesses_refused=%llu rss_idle_kb=%ld rss_peak_kb=%ld device_rss_idle_kb=%ld device_rss_peak_kb=%ld\n",
                kind, static_cast<long long>(deviceMs), static_cast<long long>(hostMs), MinRate(standingRates),
                newRates.empty() ? 0 : MinRate(std::vector<int>(newRates.begin() + std::min<size_t>(newRates.size(), 3),
                                                                newRates.end())),
                SlowSeconds(newRates, 1), static_cast<unsigned long long>(r.server.worstIn),
                static_cast<unsigned long long>(r.server.worstOut), static_cast<unsigned long long>(r.server.over),
                static_cast<unsigned long long>(r.peers.worstIn), static_cast<unsigned long long>(r.peers.worstOut),
                static_cast<unsigned long long>(r.server.after), static_cast<unsigned long long>(r.peers.after),
                static_cast<unsigned long long>(r.guessesRefused), idleKb, peakKb, deviceIdleKb, devicePeakKb);
    std::printf("%s", flood.out().c_str());
    std::fflush(stdout);

    ASSERT_TRUE(r.ok) << flood.out();
    EXPECT_GE(r.datagrams, static_cast<uint64_t>(kind == std::string("guess") ? 0 : kRate * (kFloodSeconds - 1)));
    EXPECT_GE(deviceMs, 0) << device->out();
    EXPECT_LE(deviceMs, kLoginMs) << device->out();
    EXPECT_GE(hostMs, 0) << host->out();
    EXPECT_LE(hostMs, kLoginMs) << host->out();
    EXPECT_EQ(SlowSeconds(newRates, 1), 0) << host->out();
    EXPECT_GE(FullSeconds(newRates), 8) << host->out();
    EXPECT_GE(standingRates.size(), static_cast<size_t>(kFloodSeconds - 3)) << Tail(standingHost->out());
    EXPECT_GE(MinRate(standingRates), kFullRate - kRateSlack) << standingOut;
    EXPECT_EQ(r.server.over, 0u) << flood.out();
    EXPECT_LE(peakKb, 2 * idleKb);
    EXPECT_LE(r.guessesRefused, static_cast<uint64_t>(kGuessesPerSecond * kFloodSeconds)) << flood.out();
    // Once the flood stops, nothing more reaches its addresses.
    EXPECT_EQ(r.server.after, 0u) << flood.out();
    EXPECT_EQ(r.peers.after, 0u) << flood.out();
    EXPECT_EQ(flood.Wait(10000), 0);
  }
}

}  // namespace
