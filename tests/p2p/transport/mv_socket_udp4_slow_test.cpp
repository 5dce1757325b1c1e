// The NAT age detection with the real probe times, driven by the real clock
// once a second: a NAT that never lets a delayed reply through takes the
// probes from 60 down to 15 seconds (about seven minutes) and ends at 10.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/tick.h"
#include "tests/p2p/transport/udp4_rig.h"

using udp4test::A;
using udp4test::LoopReply;
using udp4test::Rig;

TEST(Udp4DetectSlow, ANatThatNeverAnswersEndsAtTenWithTheRealProbeTimes) {
  Rig rig(0, A("192.168.1.10", 0), A("203.0.113.1", 10000));
  ASSERT_TRUE(rig.Enable());
  rig.tick = brisca::GetTickCount();
  rig.Deliver(rig.svr, LoopReply{.seen = A("198.51.100.7", 40000), .natType = 2, .natKeep = 10}.Bytes());
  std::vector<uint32_t> delays;
  auto collect = [&] {
    for (auto& r : rig.Take(MV_UDP4_ACT_DetectRequest)) delays.push_back(mvGetBE32(r.bytes.data() + 8));
  };
  collect();
  // The driver's timer runs about once a second on the real tick count; the
  // detection is bounded by its own probes (425 s), the loop by 15 minutes.
  for (int s = 0; s < 900 && rig.drv.State().detecting; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rig.drv.TimerProc(brisca::GetTickCount());
    collect();
  }
  EXPECT_EQ(delays, (std::vector<uint32_t>{65, 60, 55, 50, 45, 40, 35, 30, 25, 20}));
  EXPECT_FALSE(rig.drv.State().detecting);
  EXPECT_EQ(rig.drv.State().natKeep, 10u);
}
