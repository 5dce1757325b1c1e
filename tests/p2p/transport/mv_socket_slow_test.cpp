// The real 50 ms timer and the real give-up limits: a silent peer makes a
// client give up its handshake after 18 s and a server after 5 s.
#include <gtest/gtest.h>

#include "p2p/transport/mv_socket.h"
#include "p2p/transport/mv_timer.h"
#include "tests/p2p/transport/session_fakes.h"

using namespace sessiontest;

TEST(SocketSlow, SilentPeerIsGivenUpWithTheRealLimits) {
  ASSERT_EQ(mvTimerInit(64), 1u);
  for (uint16_t server : {uint16_t{1}, uint16_t{0}}) {
    SCOPED_TRACE(server);
    auto proc = std::make_unique<RecordingProc>();
    RecordingProc* raw = proc.get();
    FakeNode node;
    CMVSocket sock(std::move(proc));
    MV_SOCK_PARAM param{};
    param.usServer = server;
    sock.SetParam(&param);
    sock.SetNode(&node);
    ASSERT_EQ(sock.Initialize(), 1u);
    ASSERT_EQ(sock.SetSelfName("A"), 1u);
    MV_ADDR peer = Addr(4100);
    ASSERT_GE(sock.Add(&peer, 0, 5), 0);
    ASSERT_TRUE(node.WaitFor([&] { return !node.Of(MV_SOCK_EVENT_CLOSE).empty(); }, 60000));
    const auto close = node.Of(MV_SOCK_EVENT_CLOSE)[0];
    EXPECT_EQ(close.v2, MV_SOCK_CLOSE_TIMEOUT);
    EXPECT_EQ(close.v3, 5u);
    uint32_t queries = 0;
    for (const auto& s : raw->Take()) queries += s.pkt.action == MV_SOCK_ACT_INIT_QUERY ? 1 : 0;
    EXPECT_EQ(queries, 1 + (server != 0 ? 100u : 360u) / 10);  // the first and one every 500 ms
    EXPECT_GT(node.ticks.load(), 0u);
    sock.Clean();
  }
  mvTimerCleanup();
}
