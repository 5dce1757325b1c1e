// The TCP driver with its real timing: one-second ticks and the real wait
// for a relay that accepts and never answers.
#include <gtest/gtest.h>

#include "tests/p2p/transport/relay_session.h"
#include "tests/support/fake_relay.h"

namespace {

TEST(RelaySearchRealTiming, SilentRelayIsLeftForTheNext) {
  brisca::test::FakeRelay silent;
  silent.SetMute(true);
  brisca::test::FakeRelay relay;
  relaytest::Node n(0, MV_ADDR_TYPE_TCP4_V4);
  n.sock.Proc()->timing = MVSocketProcTiming{};
  n.tcp->timing = MVSocketTcpTiming{};
  MV_RELAY_ITEM items[2]{};
  std::snprintf(items[0].szAddr, sizeof items[0].szAddr, "127.0.0.1:%u", silent.port());
  std::snprintf(items[1].szAddr, sizeof items[1].szAddr, "127.0.0.1:%u", relay.port());
  ASSERT_EQ(n.sock.SetRelayList(items, 2), 1u);
  ASSERT_TRUE(n.Start("N"));
  const MV_ADDR main = n.WaitAddr(2, 60000);
  EXPECT_TRUE(relaytest::Same(main, brisca::test::FakeRelay::RelayedV4(1)));
  EXPECT_EQ(silent.Accepted(), 1u);
}

}  // namespace
