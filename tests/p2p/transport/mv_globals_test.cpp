/*
 * Opens the log and starts and cleans up the timers under one CMVGlobals, then builds a second one
 * and checks that it accepts neither log lines nor new timers, so no state has carried over.
 */
#include "p2p/transport/mv_globals.h"

#include <gtest/gtest.h>

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_timer.h"
#include "tests/support/temp_dir.h"

namespace {

struct NoopTimer final : IMVTimerProc {
  uint32_t TimerProc(uint32_t, uint32_t) override { return 0; }
};

TEST(MvGlobalsTest, TeardownLeavesNothingForTheNextLoad) {
  brisca::test::TempDir dir;
  {
    CMVGlobals globals;
    ASSERT_EQ(mvLogOpen(0xFFFF, dir.path().c_str(), "t"), 1u);
    ASSERT_EQ(mvTimerInit(10), 1u);
    mvTimerCleanup();
  }
  CMVGlobals again;  // built afresh: the log is closed again
  NoopTimer client;
  EXPECT_EQ(mvLogOut(1, "%s", "x"), 0u);
  EXPECT_EQ(mvTimerAdd(50, &client, 0), 0u);  // stopped, no table
}

}  // namespace
