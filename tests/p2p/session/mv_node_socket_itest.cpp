// A node on its real socket module (a plain-UDP test driver on loopback):
// the module gets the node's parameters, its timer drives the node, and
// Clean stops both.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "p2p/session/mv_node.h"
#include "p2p/transport/mv_timer.h"
#include "tests/p2p/session/support/engine_log_capture.h"
#include "tests/p2p/session/support/recording_class.h"
#include "tests/p2p/session/support/recording_node_proc.h"
#include "tests/support/udp_test_driver.h"

namespace {

using namespace sessiontest;

TEST(NodeSocket, TheSocketTimerDrivesTheNodeUntilClean) {
  EngineLogCapture log;
  ASSERT_EQ(mvTimerInit(16), 1u);
  // Declared before the node, so it is destroyed after it: the timer service outlives the socket
  // module even when an ASSERT leaves the test early.
  struct TimerStop {
    ~TimerStop() { mvTimerCleanup(); }
  } timerStop;
  auto sock = std::make_unique<CMVSocket>();
  auto driver = std::make_unique<brisca::test::UdpTestDriver>(MV_ADDR_TYPE_UDP4);
  auto* drv = driver.get();
  ASSERT_EQ(sock->Proc()->SetDriver(MV_DRIV_UDP4, std::move(driver)), 1u);
  // The node takes ownership of the socket module below, so raw and drv stay usable only as long
  // as it keeps them.
  CMVSocket* raw = sock.get();
  RecordingClass data;
  RecordingNodeProc owner;
  CMVNode node(std::make_unique<CMVSessionSockets>(std::move(sock)));
  // Set before Initialize, because the class timer is requested from inside the class's own
  // initialization.
  data.onInitialize = [](IMVClassProc* p) { p->SetClassTimer(MV_CLASS_DATA, 1); };
  ASSERT_EQ(node.AttachClass(&data, MV_CLASS_DATA, 4), 1u);
  ASSERT_EQ(node.SetAddr("0:0:0:127.0.0.1:0:0"), 1u);
  MV_NODE_PARAM param{};
  param.uPeerMax = 8;
  param.uServer = 1;
  ASSERT_EQ(node.Initialize(1, &owner, &param), 1u) << [&] { std::string all; for (auto& l : log.Lines()) all += l; return all; }();
  EXPECT_TRUE(raw->Running());
  ASSERT_TRUE(drv->WaitAddress(5000));

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Two calls, not one, show that the timer repeats. The deadline turns a dead timer into a failed
  // check instead of a hang.
  while (data.Of(ClassCall::kTimer).size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(data.Of(ClassCall::kTimer).size(), 2u) << "the class timer runs from the socket timer's ticks";
  EXPECT_GT(node.ClassProc()->TickCount(), 0u);

  node.Clean();
  EXPECT_FALSE(raw->Running());
  const uint32_t ticks = node.TickCount();
  // Ticks by hand, since the stopped socket module no longer does; the count must stay where Clean
  // left it.
  node.TimerTick(1);
  EXPECT_EQ(node.TickCount(), ticks) << "a tick after Clean changes nothing";
}

TEST(NodeSocket, CreateAndRelease) {
  IMVNode* node = mvNodeCreate();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Probe(), 1u);
  node->Release();
}

}  // namespace
