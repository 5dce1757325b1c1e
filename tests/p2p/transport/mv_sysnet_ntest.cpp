#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "p2p/transport/mv_sysnet.h"

namespace {

// In a fresh network namespace (no routes, loopback down) nothing is reachable:
// the answer is the loopback address of the remote's family.
TEST(SysNetNetns, UnreachableRemoteGivesLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  bool ran = false;
  MV_ADDR l4{}, l6{};
  uint32_t r4 = 0, r6 = 0;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    ran = true;
    CMVSysNet net;
    MV_ADDR remote{};
    inet_pton(AF_INET, "10.1.2.3", &remote.ip[3]);
    remote.port = 80;
    r4 = net.NetSelectAddr(&l4, &remote);
    MV_ADDR remote6{};
    inet_pton(AF_INET6, "2001:db8::1", remote6.ip);
    remote6.port = 80;
    r6 = net.NetSelectAddr(&l6, &remote6);
  });
  t.join();
  if (!ran) GTEST_SKIP() << "unshare refused";
  EXPECT_EQ(r4, 1u);
  EXPECT_EQ(l4.ip[3], htonl(INADDR_LOOPBACK));
  EXPECT_EQ(l4.ip[0] | l4.ip[1] | l4.ip[2], 0u);
  EXPECT_EQ(r6, 1u);
  EXPECT_EQ(std::memcmp(l6.ip, &in6addr_loopback, 16), 0);
}

}  // namespace
