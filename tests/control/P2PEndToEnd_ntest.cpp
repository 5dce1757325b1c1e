// p2p:// across NATs: the P2P server program on the public segment, the fake P2P device behind
// a port-restricted NAT and brisca-host (the control as a host loads it) behind an
// address-restricted one, each in network namespaces of the test's own. Frames must arrive.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/netns_harness.h"
#include "tests/support/p2p_rig.h"

#ifndef BRISCA_HOST_PATH
#error "BRISCA_HOST_PATH must name brisca-host"
#endif
#ifndef BRISCA_MODULE_PATH
#error "BRISCA_MODULE_PATH must name libbrisca.so"
#endif

namespace {

using brisca::test::ChildProcess;
using brisca::test::NatKind;
using brisca::test::NatTopology;
using brisca::test::P2PRig;

TEST(P2PAcrossNats, TheHostPullsFramesFromADeviceBehindAnotherNat) {
  const std::string why = brisca::test::NetnsUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  NatTopology net({NatKind::Port, NatKind::Restricted});
  ASSERT_TRUE(net.ok()) << net.error();
  const auto& device = net.hosts()[0];
  const auto& host = net.hosts()[1];

  P2PRig rig(BRISCA_P2P_SERVER_PATH, BRISCA_TEST_P2P_DEVICE_PATH);
  ASSERT_TRUE(rig.StartServer(NatTopology::kServerAddrs[0], net.server_ns()));
  ASSERT_TRUE(rig.StartDevice({}, device.ns)) << rig.DeviceOutput();

  ChildProcess pull({"/usr/sbin/ip", "netns", "exec", host.ns, BRISCA_HOST_PATH, "--module", BRISCA_MODULE_PATH,
                     "--p2p-account", rig.ViewerAccountFile(), "--user", "admin", "--password", "pw", "--seconds",
                     "20", rig.Url()});
  ASSERT_TRUE(pull.ReadUntil([](const std::string& o) { return o.find("\nsummary ") != std::string::npos; }, 120000))
      << pull.out();
  EXPECT_EQ(pull.Wait(10000), 0) << pull.out();

  const std::string& out = pull.out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(summary stream=1 video_frames=(\d+) key_frames=(\d+) audio_frames=(\d+))")))
      << out;
  EXPECT_GT(std::stoi(m[1]), 100) << out;
  EXPECT_GT(std::stoi(m[2]), 2) << out;
  EXPECT_GT(std::stoi(m[3]), 100) << out;
  for (const char* event : {"id=63 ", "id=66 ", "id=5 ", "id=76 "})
    EXPECT_NE(out.find(std::string("event stream=1 ") + event), std::string::npos) << event << "\n" << out;
  EXPECT_NE(out.find("media stream=1 type=0 codec=H264"), std::string::npos) << out;
  // The device saw the host from the address of the host's NAT.
  EXPECT_NE(out.find("addrPub=" + host.pub + ":"), std::string::npos) << out;
}

}  // namespace
