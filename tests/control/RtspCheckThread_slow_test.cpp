// The watchdog thread with its real timing: passes every 3 s, a limit of 10 s.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "control/BriscaCtrl.h"
#include "control/RtspCheckThread.h"
#include "control/WatchdogPass.h"
#include "control/streams/Streamer.h"
#include "control/util/debug_util.h"
#include "platform/com/runtime.h"
#include "platform/tick.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;

// A client that opens no connection: a restart request is only counted, so the test can tell which
// stream the watchdog picked.
class FakeStreamer : public CStreamer {
 public:
  FakeStreamer(uint32_t id, BRISCA_ENTRY* entry) : CStreamer(id, entry) {
    SetUrl("rtsp://10.0.0.2:554/live");
    // A pass skips a stream whose stop is already requested, so the flag must be down for a
    // restart to be possible.
    SetStopRequest(0);
  }
  int32_t Thread() override { return 0; }
  int32_t OnReconnect() override {
    ++reconnects;
    SetStopRequest(0);  // the client restarts at once
    return 0;
  }
  // Atomic because the watchdog thread raises it while the test thread polls it.
  std::atomic<int> reconnects{0};
};

TEST(WatchdogSlow, RestartsTheSilentStreamAndLeavesTheDeliveringOneAlone) {
  brisca::test::LogCapture log;
  DebugInit();
  ASSERT_EQ(brisca::GetWatchdogTiming().passIntervalMs, 3000);
  ASSERT_EQ(brisca::GetWatchdogTiming().silenceMs, 10000u);

  brisca::ComPtr<IBriscaCtrl> control;
  ASSERT_EQ(CBriscaCtrl::CreateInstance(nullptr, IID_IBriscaCtrl, control.put_void()), S_OK);
  auto* ctrl = static_cast<CBriscaCtrl*>(control.get());

  auto delivering = std::make_unique<BRISCA_ENTRY>();
  auto silent = std::make_unique<BRISCA_ENTRY>();
  // The entry owns the client; the raw pointer taken next stays usable for as long as the entry
  // lives.
  delivering->pStreamer = std::make_unique<FakeStreamer>(0x51, delivering.get());
  auto* deliveringClient = static_cast<FakeStreamer*>(delivering->pStreamer.get());
  silent->pStreamer = std::make_unique<FakeStreamer>(0x52, silent.get());
  auto* silentClient = static_cast<FakeStreamer*>(silent->pStreamer.get());
  {
    std::lock_guard<std::recursive_mutex> g(ctrl->EntryListLock());
    brisca::entry_list::Append(ctrl->EntryListHead(), delivering.get());
    brisca::entry_list::Append(ctrl->EntryListHead(), silent.get());
  }

  // A stamp every 500 ms keeps this stream far below the 10 s limit, while nothing in the test
  // stamps the silent one.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    while (feeding) {
      delivering->dwLastVideoTick = brisca::GetTickCount();
      std::this_thread::sleep_for(500ms);
    }
  });

  {
    CRtspCheckThread watchdog(ctrl);
    watchdog.SetName("CRtspCheckThread");
    ASSERT_EQ(watchdog.Start(0), 0);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (silentClient->reconnects.load() == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    // Exactly one, because a restart also stamps dwLastVideoTick: the next one needs more than 10
    // s of further silence, and the poll above notices the first within about 50 ms.
    EXPECT_EQ(silentClient->reconnects.load(), 1);
    EXPECT_EQ(deliveringClient->reconnects.load(), 0);
    EXPECT_EQ(watchdog.Kill(-1), 1);
    EXPECT_TRUE(log.Contains("CBriscaCtrl::CheckRtspConnect exit main loop...."));
  }
  // The flag must drop before the join, or the feeder would loop forever; the join must come
  // before the entry it writes to is destroyed.
  feeding = false;
  feeder.join();
  // The id is logged in hex and then in decimal: 0x52 is 82.
  EXPECT_TRUE(log.Contains("stream 52=82,url=rtsp://10.0.0.2:554/live not recv buffer in 10 seconds!"));
  EXPECT_FALSE(log.Contains("stream 51=81", 50));
  {
    std::lock_guard<std::recursive_mutex> g(ctrl->EntryListLock());
    // The test owns both entries, so they leave the control's list before they are freed.
    brisca::entry_list::Unlink(ctrl->EntryListHead(), delivering.get());
    brisca::entry_list::Unlink(ctrl->EntryListHead(), silent.get());
  }
  control.reset();
  DebugRelease();
}

}  // namespace
