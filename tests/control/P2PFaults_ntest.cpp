// p2p:// through faults, as a user meets them: the P2P server program on the public segment,
// the fake P2P device behind a port-restricted NAT and the control (its stream thread, and so
// its engine, started in the host's namespace) behind an address-restricted one. One pull goes
// through a NAT flush, 10 % loss at the device's router, a server restart, 20 s of everything
// dropped at the host's router and a device restart. After each the frames come back within
// the bound of the engine's and the client's timers, at a key frame, in order, none twice and
// none from before the break.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "control/streams/P2PStream.h"
#include "control/util/P2PServerAccount.h"
#include "tests/support/control_fixture.h"
#include "tests/support/netns_harness.h"
#include "tests/support/p2p_rig.h"

#ifndef BRISCA_P2P_SERVER_PATH
#error "BRISCA_P2P_SERVER_PATH must name brisca-p2p-server"
#endif
#ifndef BRISCA_TEST_P2P_DEVICE_PATH
#error "BRISCA_TEST_P2P_DEVICE_PATH must name brisca-test-p2p-device"
#endif

namespace {

using brisca::test::NatKind;
using brisca::test::NatTopology;
using brisca::test::P2PRig;
using Clock = std::chrono::steady_clock;

constexpr int32_t kReader = 5;
constexpr double kFrameMs = 40;  // the device's frame interval, in its timestamps
constexpr int kFaultMs = 20000;
// Frames come back within: the watchdog's 10 s of silence, the client's session drop of 30 s
// for a session that does not synchronise, one login retry of 10 s, and 10 s for the device's
// second try at the server and the stream's set-up.
constexpr int kResumeBoundMs = 60000;
// A frame that reaches the host this much later than its fellows did was made before the break.
constexpr double kStaleMs = 10000;
// Back: this many frames in a row at the frame interval, all after the fault.
constexpr size_t kSteadyFrames = 50;

struct Frame {
  bool key;
  double ts;
  int64_t at;  // ms since the pull began
};

// The frames that one fault spans, from the last one before it.
struct Window {
  std::string name;
  size_t video0, audio0;  // first index of the fault's frames
  int64_t begin, end;     // the fault's start and the moment it was lifted
  bool deviceRestart;
  bool back = false;  // steady frames came after it
};

class P2PFaults : public brisca::test::ControlFixture {
 protected:
  P2PFaults() : ControlFixture(kReader, 120000) { silenceMs_ = 10000; }
  void SetUp() override {
    ControlFixture::SetUp();
    brisca::SetP2PServerAccount({P2PRig::kViewerUser, P2PRig::kViewerPassword});
  }
  void TearDown() override {
    ControlFixture::TearDown();
    brisca::SetP2PServerAccount({});
  }

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }
  // Pumps the events and takes the frames as a host reads them, for ms or until done holds.
  void Watch(int ms, const std::function<bool()>& done = nullptr) {
    const int64_t end = Now() + ms;
    std::vector<uint8_t> buf(1 << 20);
    while (Now() < end) {
      Pump();
      BRISCA_ENTRY* e = Entry(id_);
      for (auto [ring, out] : {std::pair{e->pVideoOutputRingBuffer.get(), &video_},
                               std::pair{e->pAudioOutputRingBuffer.get(), &audio_}}) {
        uint32_t flag = 0;
        double ts = 0;
        while (ring->Read(kReader, buf.data(), static_cast<int32_t>(buf.size()), &flag, &ts) > 0)
          out->push_back({(flag & 1) != 0, ts, Now()});
      }
      if (done && done()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The last kSteadyFrames video frames follow each other at the frame interval and all came
  // after `since`.
  bool Steady(int64_t since) const {
    if (video_.size() < kSteadyFrames) return false;
    for (size_t i = video_.size() - kSteadyFrames; i < video_.size(); ++i) {
      if (video_[i].at < since) return false;
      if (i > video_.size() - kSteadyFrames && video_[i].ts - video_[i - 1].ts != kFrameMs) return false;
    }
    return true;
  }
  void Fault(const std::string& name, const std::function<void()>& inject, int holdMs,
             const std::function<void()>& lift, bool deviceRestart = false) {
    Window w{name, video_.size(), audio_.size(), Now(), 0, deviceRestart};
    std::printf("fault %s at %lld ms\n", name.c_str(), static_cast<long long>(w.begin));
    inject();
    Watch(holdMs);
    if (lift) lift();
    w.end = Now();
    Watch(kResumeBoundMs, [&] { return Steady(w.end); });
    w.back = Steady(w.end);
    windows_.push_back(w);
  }

  // Checks the frames of one kind, fault by fault; for video also measures each fault.
  void CheckFrames(const std::vector<Frame>& frames, bool video) {
    double base = 1e18;  // the least delay seen in this device run
    size_t w = 0;
    int backwards = 0, missing = 0;
    int64_t gap = 0;
    size_t after = 0;  // the first frame after the longest silence
    size_t broken = 0;  // the first frame after the first frames missing
    auto report = [&](const Window& win) {
      if (!video) return;
      const bool resumed = after != 0;
      std::printf("fault %-14s silence_ms=%lld resume_after_lift_ms=%lld missing=%s first_after_break_key=%s back=%s\n",
                  win.name.c_str(), static_cast<long long>(gap),
                  static_cast<long long>(resumed ? std::max<int64_t>(0, frames[after].at - win.end) : -1),
                  win.deviceRestart ? "n/a" : std::to_string(missing).c_str(),
                  broken == 0 ? "none-missing" : (frames[broken].key ? "yes" : "no"), win.back ? "yes" : "no");
      std::fflush(stdout);
    };
    for (size_t i = 1; i < frames.size(); ++i) {
      const Frame& p = frames[i - 1];
      const Frame& f = frames[i];
      while (w + 1 < windows_.size() && i >= (video ? windows_[w + 1].video0 : windows_[w + 1].audio0)) {
        if (i > (video ? windows_[w].video0 : windows_[w].audio0)) report(windows_[w]);
        ++w, backwards = 0, missing = 0, gap = 0, after = 0, broken = 0;
      }
      const bool inFault = !windows_.empty() && i >= (video ? windows_[w].video0 : windows_[w].audio0);
      const Window* win = inFault ? &windows_[w] : nullptr;
      SCOPED_TRACE((win ? win->name : std::string("start")) + (video ? " video" : " audio"));
      if (f.ts <= p.ts) {
        ++backwards;
        base = 1e18;  // a new device counts from 0
        EXPECT_TRUE(win && win->deviceRestart && backwards == 1) << "ts " << p.ts << " then " << f.ts << " at " << f.at;
      }
      base = std::min(base, f.at - f.ts);
      if (win && f.at > win->end) {
        EXPECT_LT(f.at - f.ts - base, kStaleMs) << "ts " << f.ts << " came at " << f.at << " ms, after the break";
      }
      if (video && f.ts != p.ts + kFrameMs) {
        EXPECT_TRUE(f.key) << "after ts " << p.ts << " the stream goes on at ts " << f.ts << ", not a key frame";
      }
      if (!win) continue;
      if (f.at - p.at > gap) gap = f.at - p.at, after = i;
      if (f.ts > p.ts) missing += static_cast<int>((f.ts - p.ts) / kFrameMs) - 1;
      if (broken == 0 && f.ts != p.ts + kFrameMs) broken = i;
    }
    if (!windows_.empty()) report(windows_.back());
  }

  const Clock::time_point start_ = Clock::now();
  LONG id_ = 0;
  std::vector<Frame> video_, audio_;
  std::vector<Window> windows_;
};

// In the router's forwarding path, ahead of its NAT's own rules.
std::string Filter(const std::string& rule) {
  return "nft add table ip fault && nft add chain ip fault hold '{ type filter hook forward priority -10; }' && "
         "nft add rule ip fault hold " + rule;
}
const char kNoFilter[] = "nft delete table ip fault";

TEST_F(P2PFaults, FramesComeBackWholeAfterEachFault) {
  const std::string why = brisca::test::NetnsUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  NatTopology net({NatKind::Port, NatKind::Restricted});
  ASSERT_TRUE(net.ok()) << net.error();
  const auto& device = net.hosts()[0];
  const auto& host = net.hosts()[1];

  P2PRig rig(BRISCA_P2P_SERVER_PATH, BRISCA_TEST_P2P_DEVICE_PATH);
  ASSERT_TRUE(rig.StartServer(NatTopology::kServerAddrs[0], net.server_ns()));
  ASSERT_TRUE(rig.StartDevice({}, device.ns)) << rig.DeviceOutput();
  ASSERT_TRUE(brisca::test::CallInNamespace(host.ns, [&] { id_ = Add(rig.Url()); }));
  ASSERT_GT(id_, 0);
  Watch(kResumeBoundMs, [&] { return Steady(0); });
  ASSERT_TRUE(Steady(0)) << rig.DeviceOutput();

  auto run = [](const std::string& ns, const std::string& command) {
    EXPECT_EQ(brisca::test::RunInNamespace(ns, command), 0) << command;
  };
  Fault("nat-flush", [&] { net.Flush(); }, 0, nullptr);
  Fault(
      "loss-10%", [&] { run(device.router, Filter("meta l4proto udp numgen random mod 10 0 drop")); }, kFaultMs,
      [&] { run(device.router, kNoFilter); });
  Fault("server-restart", [&] { EXPECT_TRUE(rig.RestartServer()); }, 0, nullptr);
  Fault(
      "host-outage", [&] { run(host.router, Filter("drop")); }, kFaultMs, [&] { run(host.router, kNoFilter); });
  Fault("device-restart", [&] { EXPECT_TRUE(rig.RestartDevice()) << rig.DeviceOutput(); }, 0, nullptr, true);

  CheckFrames(video_, true);
  CheckFrames(audio_, false);
  for (const Window& w : windows_) EXPECT_TRUE(w.back) << w.name << ": no steady frames after it";
  if (HasFailure()) std::printf("%s\n", rig.DeviceOutput().c_str());
}

}  // namespace
