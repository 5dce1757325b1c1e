// The engine's host-name look-ups (relay and server names) against a name
// server on loopback: an answer comes through the configured server, a silent
// server ends at the bound, and a stop ends a look-up.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>

#include "p2p/transport/mv_bounded_resolver.h"
#include "p2p/transport/mv_sock_lib.h"
#include "tests/support/fake_name_server.h"

namespace {

using brisca::test::FakeNameServer;
using brisca::test::FakeNameServerScript;

struct EngineLookup {
  EngineLookup(const FakeNameServer& server, int32_t boundMs) {
    MvBoundedLookup l;
    l.servers = server.Servers();
    l.boundMs = boundMs;
    mvSetEngineLookup(l);
  }
  ~EngineLookup() { mvSetEngineLookup(MvBoundedLookup{}); }
};

TEST(DomainLookup, ARelayNameIsLookedUpThroughTheConfiguredServer) {
  FakeNameServerScript script;
  script.hosts["relay.test"] = "10.9.8.7";
  FakeNameServer server(script);
  EngineLookup engine(server, 4000);
  MV_ADDR out{};
  uint32_t isName = 0;
  ASSERT_EQ(mvDomainToAddr("relay.test:443", 2, &out, &isName), 1u);
  EXPECT_EQ(out.ip[3], inet_addr("10.9.8.7"));
  EXPECT_EQ(out.port, 443);
  EXPECT_EQ(isName, 1u);
  ASSERT_FALSE(server.Queried().empty());
  EXPECT_EQ(server.Queried().front(), "relay.test");
}

TEST(DomainLookup, ASilentServerEndsAtTheBoundOrAtTheStop) {
  FakeNameServerScript script;
  script.silent = true;
  FakeNameServer server(script);
  MV_ADDR out{};
  {
    // Without a stop the bound ends it (the test would hang without one).
    EngineLookup engine(server, 300);
    EXPECT_EQ(mvDomainToAddr("svr.test:8000", 2, &out, nullptr), 0u);
    EXPECT_FALSE(server.Queried().empty());
  }
  EngineLookup engine(server, 600000);
  const size_t before = server.Queried().size();
  std::atomic<int> asked{0};
  EXPECT_EQ(mvDomainToAddr("other.test:8000", 2, &out, nullptr,
                           [&] {
                             ++asked;
                             return server.Queried().size() > before;
                           }),
            0u);
  EXPECT_GT(asked.load(), 0);
}

}  // namespace
