/*
 * Checks the stream watchdog at two levels. Most tests call WatchdogPass directly with a made-up
 * current tick, so limits and tick wraparound are exact and need no waiting. The last one runs
 * CRtspCheckThread against a real control with the timing cut to milliseconds. In both, fake
 * clients count the restart requests, and each entry's dwLastVideoTick decides how long its stream
 * has been silent. The timing is shared by the whole process, so the fixture puts the defaults
 * back after each test.
 */
#include "control/RtspCheckThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "control/BriscaCtrl.h"
#include "control/WatchdogPass.h"
#include "control/streams/Streamer.h"
#include "control/util/debug_util.h"
#include "platform/com/runtime.h"
#include "platform/tick.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;

// A client that only counts restart requests; it clears its stop request on a restart when told.
class FakeStreamer : public CStreamer {
 public:
  FakeStreamer(uint32_t id, BRISCA_ENTRY* entry, bool clearsStop) : CStreamer(id, entry), clearsStop_(clearsStop) {
    SetUrl("rtsp://10.0.0.1:554/live");
    SetStopRequest(0);  // as a running client
  }
  int32_t Thread() override { return 0; }
  int32_t OnReconnect() override {
    // Records the flag as it stands at the moment of the call, so a test can check that the stop
    // was requested before the restart and not after it.
    stopSeen = GetStopRequest();
    ++reconnects;
    if (clearsStop_) SetStopRequest(0);
    return 0;
  }
  std::atomic<int> reconnects{0};
  std::atomic<int32_t> stopSeen{0};

 private:
  bool clearsStop_;
};

// An entry together with a borrowed pointer to the client it owns. Moving a Stream leaves both
// objects at their heap addresses, so the pointer stays valid.
struct Stream {
  std::unique_ptr<BRISCA_ENTRY> entry = std::make_unique<BRISCA_ENTRY>();
  FakeStreamer* client = nullptr;
};

// The client is built with the address of its entry, so the entry has to exist first; it then
// takes ownership of the client.
Stream MakeStream(uint32_t id, uint32_t lastVideo, bool clearsStop = false) {
  Stream s;
  auto c = std::make_unique<FakeStreamer>(id, s.entry.get(), clearsStop);
  s.client = c.get();
  s.entry->pStreamer = std::move(c);
  s.entry->dwLastVideoTick = lastVideo;
  return s;
}

class Watchdog : public ::testing::Test {
 protected:
  Watchdog() { DebugInit(); }
  ~Watchdog() override {
    // A default-constructed timing undoes whatever the test set, which would otherwise carry over
    // into the next test.
    brisca::SetWatchdogTiming({});
    DebugRelease();
  }
  brisca::test::LogCapture log_;
};

// The limit is exclusive: 10000 ms of silence is tolerated, 10001 ms is not. Elapsed time has to
// survive the 32-bit wrap: 0x1711 minus 0xFFFFF000 is 0x2711, or 10001. The last two rows rule out
// simpler comparisons: a frame stamped 1 ms after now would look like a huge unsigned silence, and
// 0x90000000 ms of real silence would look negative if signed.
TEST_F(Watchdog, PassRestartsOnlyStreamsSilentForMoreThanTheLimit) {
  const struct {
    const char* name;
    uint32_t lastVideo, now;
    bool stopBefore;
    bool restarted;
  } cases[] = {
      {"9999 ms", 0, 9999, false, false},
      {"10000 ms", 0, 10000, false, false},
      {"10001 ms", 0, 10001, false, true},
      {"10001 ms, stop already requested", 0, 10001, true, false},
      {"tick wrapped, 4352 ms", 0xFFFFF000u, 0x00000100u, false, false},
      {"tick wrapped, 10001 ms", 0xFFFFF000u, 0x00001711u, false, true},
      {"frame stamped after now was read", 5001, 5000, false, false},
      {"never delivered, long uptime", 0, 0x90000000u, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s = MakeStream(0x1234, c.lastVideo);
    if (c.stopBefore) s.client->SetStopRequest(1);
    // Seven seconds before now, which gives the 7000 in the waiting message logged for the row
    // whose stop was already requested.
    s.client->SetRestartTick(c.now - 7000);
    brisca::WatchdogPass(s.entry.get(), c.now, nullptr);
    EXPECT_EQ(s.client->reconnects.load(), c.restarted ? 1 : 0);
    if (c.restarted) {
      EXPECT_EQ(s.client->stopSeen.load(), 1);  // raised before the restart call
      // Still raised because this fake was made without clearsStop; the pass itself does not lower
      // it.
      EXPECT_EQ(s.client->GetStopRequest(), 1);
      // A restart stamps both ticks with the pass's time, so the silence is counted afresh from
      // here.
      EXPECT_EQ(s.entry->dwLastVideoTick.load(), c.now);
      EXPECT_EQ(s.client->GetRestartTick(), c.now);
    } else {
      EXPECT_EQ(s.entry->dwLastVideoTick.load(), c.lastVideo);
      EXPECT_EQ(s.client->GetStopRequest(), c.stopBefore ? 1 : 0);
    }
  }
  // The log gathers the output of all rows, so it is checked once after the loop. The id appears
  // in hex and decimal: 0x1234 is 4660.
  EXPECT_TRUE(log_.Contains("stream 1234=4660,url=rtsp://10.0.0.1:554/live not recv buffer in 10 seconds!\r\n"));
  EXPECT_TRUE(log_.Contains(
      "stream 1234=4660,url=rtsp://10.0.0.1:554/live not recv buffer in 7000 miseconds,waitting for thread "
      "reconnect...\r\n"));
}

// At tick 100000 the fresh stream has been silent for 5000 ms and the last one for 99000 ms.
// Placing a silent stream at the end shows that neither an entry without a client, nor a restart,
// nor a stopping stream ends the walk early.
TEST_F(Watchdog, PassWalksTheWholeListAndSkipsEntriesWithoutAClient) {
  Stream fresh = MakeStream(1, 95000);
  Stream silent = MakeStream(2, 0);
  Stream stopping = MakeStream(3, 0);
  stopping.client->SetStopRequest(1);
  Stream alsoSilent = MakeStream(4, 1000);
  BRISCA_ENTRY bare;  // listed before its client exists
  bare.dwLastVideoTick = 0;
  BRISCA_ENTRY* head = nullptr;
  for (BRISCA_ENTRY* e : {fresh.entry.get(), &bare, silent.entry.get(), stopping.entry.get(), alsoSilent.entry.get()})
    brisca::entry_list::Append(head, e);

  brisca::WatchdogPass(head, 100000, nullptr);
  EXPECT_EQ(fresh.client->reconnects.load(), 0);
  EXPECT_EQ(silent.client->reconnects.load(), 1);
  EXPECT_EQ(stopping.client->reconnects.load(), 0);
  EXPECT_EQ(alsoSilent.client->reconnects.load(), 1);
  EXPECT_EQ(bare.dwLastVideoTick.load(), 0u);
  while (head) brisca::entry_list::Unlink(head, head);
}

TEST_F(Watchdog, RestartedStreamGetsTheFullLimitAgain) {
  // The client has to clear its stop request, or passes after the first restart would take it as
  // still stopping and skip it.
  Stream s = MakeStream(7, 0, /*clearsStop=*/true);
  int restarts = 0;
  // Passes every 3 s over a stream that never delivers: restarts at 12 s, 24 s, 36 s.
  for (uint32_t now = 3000; now <= 36000; now += 3000) {
    brisca::WatchdogPass(s.entry.get(), now, nullptr);
    if (s.client->reconnects.load() > restarts) {
      restarts = s.client->reconnects.load();
      // At 9 s the silence is still under the limit, so 12 s is the first pass beyond it. The
      // restart stamps 12000, 21 s is again only 9 s later, and 24 s brings the next.
      EXPECT_EQ(now % 12000, 0u) << now;
    }
  }
  EXPECT_EQ(restarts, 3);
}

TEST_F(Watchdog, ShrinkableTimingDrivesTheLimit) {
  brisca::WatchdogTiming t;
  t.silenceMs = 50;
  brisca::SetWatchdogTiming(t);
  Stream s = MakeStream(7, 1000);
  // Silent for 1050 - 1000 = 50 ms, exactly the limit, so nothing happens; one millisecond more
  // triggers the restart.
  brisca::WatchdogPass(s.entry.get(), 1050, nullptr);
  EXPECT_EQ(s.client->reconnects.load(), 0);
  brisca::WatchdogPass(s.entry.get(), 1051, nullptr);
  EXPECT_EQ(s.client->reconnects.load(), 1);
}

brisca::ComPtr<IBriscaCtrl> NewControl() {
  brisca::ComPtr<IBriscaCtrl> c;
  // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_EQ(CBriscaCtrl::CreateInstance(nullptr, IID_IBriscaCtrl, c.put_void()), S_OK);
  return c;
}

// Waits (bounded) until pred holds.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it gets at least one try, and one more after each
  // sleep.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(Watchdog, ThreadRestartsSilentStreamsUntilKilled) {
  brisca::WatchdogTiming t;
  t.passIntervalMs = 10;
  t.waitStepMs = 2;
  t.silenceMs = 30;
  brisca::SetWatchdogTiming(t);

  auto control = NewControl();
  auto* ctrl = static_cast<CBriscaCtrl*>(control.get());
  // The thread compares against the real tick count, so the stream starts out as just stamped and
  // has to fall silent for over 30 ms first.
  Stream s = MakeStream(0x42, brisca::GetTickCount(), /*clearsStop=*/true);
  {
    std::lock_guard<std::recursive_mutex> g(ctrl->EntryListLock());
    brisca::entry_list::Append(ctrl->EntryListHead(), s.entry.get());
  }
  {
    CRtspCheckThread watchdog(ctrl);
    ASSERT_EQ(watchdog.Start(0), 0);
    EXPECT_EQ(watchdog.Start(0), -1);  // refused while it runs
    // Two restarts show that the thread keeps making passes and that a restarted stream can time
    // out again.
    EXPECT_TRUE(Eventually([&] { return s.client->reconnects.load() >= 2; }));
    EXPECT_EQ(watchdog.Kill(-1), 1);
    const int after = s.client->reconnects.load();
    // Five pass intervals, and longer than the silence limit, so a thread that was still running
    // would have had time to restart the stream again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(s.client->reconnects.load(), after);

    // Started again after a stop, as the next add does.
    ASSERT_EQ(watchdog.Start(0), 0);
    EXPECT_TRUE(Eventually([&] { return s.client->reconnects.load() > after; }));
  }  // the destructor stops the thread
  {
    std::lock_guard<std::recursive_mutex> g(ctrl->EntryListLock());
    brisca::entry_list::Unlink(ctrl->EntryListHead(), s.entry.get());
  }
  EXPECT_TRUE(log_.Contains("CBriscaCtrl::CheckRtspConnect enter main loop...."));
  EXPECT_TRUE(log_.Contains("CBriscaCtrl::CheckRtspConnect is running,"));
  EXPECT_TRUE(log_.Contains("CBriscaCtrl::CheckRtspConnect exit main loop...."));
  // One exit for the Kill and one for the destructor; the refused second Start adds none.
  EXPECT_EQ(log_.CountContaining("CBriscaCtrl::CheckRtspConnect exit main loop....", 100), 2);
}

}  // namespace
