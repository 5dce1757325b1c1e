/*
 * Checks that LocalAddressToward gives no address, for IPv4 or IPv6, when there is no route to the
 * remote.
 */
#include "platform/netif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace brisca {
namespace {

// In a fresh network namespace (loopback down, no routes) nothing is reachable.
TEST(LocalAddressToward, NoneWhenNothingReachable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  bool ran = false;
  std::optional<in_addr> v4;
  std::optional<in6_addr> v6;
  // unshare moves only the calling thread into the new namespace, so a helper thread does it and
  // the rest of the process keeps its network.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    ran = true;
    in_addr remote{};
    inet_pton(AF_INET, "10.1.2.3", &remote);
    v4 = LocalAddressToward(remote, htons(80));
    in6_addr remote6{};
    inet_pton(AF_INET6, "2001:db8::1", &remote6);
    v6 = LocalAddressToward(remote6, htons(80));
  });
  t.join();
  if (!ran) GTEST_SKIP() << "unshare refused";
  EXPECT_FALSE(v4.has_value());
  EXPECT_FALSE(v6.has_value());
}

}  // namespace
}  // namespace brisca
