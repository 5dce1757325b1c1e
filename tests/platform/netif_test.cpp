/*
 * Checks that the local address chosen toward a loopback address is itself loopback, in IPv4 and
 * IPv6.
 */
#include "platform/netif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace brisca {
namespace {

TEST(LocalAddressToward, LoopbackV4) {
  in_addr remote{};
  ASSERT_EQ(inet_pton(AF_INET, "127.0.0.1", &remote), 1);
  // The answer must not depend on the port, even when it is 0.
  for (in_port_t port : {htons(9), htons(0)}) {
    auto local = LocalAddressToward(remote, port);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->s_addr, remote.s_addr);
  }
}

TEST(LocalAddressToward, LoopbackV6) {
  int probe = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6";
  ::close(probe);
  auto local = LocalAddressToward(in6addr_loopback, htons(9));
  // An IPv6 socket can open where ::1 is not configured, so this case skips too.
  if (!local) GTEST_SKIP() << "IPv6 loopback not configured";
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&*local));
}

}  // namespace
}  // namespace brisca
