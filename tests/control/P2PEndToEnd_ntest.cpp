// p2p:// across NATs: the P2P server program on the public segment, the fake P2P device and
// brisca-host (the control as a host loads it) behind NATs, each in network namespaces of the
// test's own. Pairs that hole punching reaches meet directly; a symmetric pair meets through
// brisca-p2p-relay beside the server. Frames must arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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
#ifndef BRISCA_P2P_RELAY_PATH
#error "BRISCA_P2P_RELAY_PATH must name brisca-p2p-relay"
#endif

namespace {

using brisca::test::ChildProcess;
using brisca::test::NatKind;
using brisca::test::NatTopology;
using brisca::test::P2PRig;

// What the try limits give a symmetric pair: UDP (6 s), the relay tunnel's connection (3 s),
// the meeting through the relay and the session's set-up, with room to spare.
constexpr int kRelayBoundMs = 30000;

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
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(summary stream=1 video_frames=(\d+) )"))) << out;
  const unsigned long videoFrames = std::stoul(m[1]);
  EXPECT_GT(videoFrames, 25u) << out;
  // The device saw the host from the address of the host's NAT.
  EXPECT_NE(out.find("addrPub=" + host.pub + ":"), std::string::npos) << out;
}

// Symmetric NATs on both sides: no hole is ever punched, the session runs through the relay
// that the device and the URL name, and frames come within the bound the engine's try limits
// give (UDP, then the relay types, on both sides).
TEST(P2PAcrossNats, ASymmetricPairMeetsThroughTheRelayBesideTheServer) {
  const std::string why = brisca::test::NetnsUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  NatTopology net({NatKind::Symmetric, NatKind::Symmetric});
  ASSERT_TRUE(net.ok()) << net.error();
  const auto& device = net.hosts()[0];
  const auto& host = net.hosts()[1];

  P2PRig rig(BRISCA_P2P_SERVER_PATH, BRISCA_TEST_P2P_DEVICE_PATH);
  ASSERT_TRUE(rig.StartServer(NatTopology::kServerAddrs[0], net.server_ns()));
  ChildProcess relay({"/usr/sbin/ip", "netns", "exec", net.server_ns(), BRISCA_P2P_RELAY_PATH, "--address",
                      NatTopology::kServerAddrs[1], "--server", rig.ServerAddress()});
  std::smatch m;
  const std::regex ready(R"(ready port=(\d+)\n)");
  ASSERT_TRUE(relay.ReadUntil([&](const std::string& o) { return std::regex_search(o, m, ready); }, 20000))
      << relay.out();
  const std::string relayList = std::string("load=0&type=0&addr=") + NatTopology::kServerAddrs[1] + ":" + m[1].str();
  ASSERT_TRUE(rig.StartDevice({"--relay-list", relayList}, device.ns)) << rig.DeviceOutput();

  const auto start = std::chrono::steady_clock::now();
  ChildProcess pull({"/usr/sbin/ip", "netns", "exec", host.ns, BRISCA_HOST_PATH, "--module", BRISCA_MODULE_PATH,
                     "--p2p-account", rig.ViewerAccountFile(), "--user", "admin", "--password", "pw", "--seconds",
                     "60", rig.Url() + "#" + relayList});
  const std::regex frames(R"(stats stream=1 video_fps=[1-9])");
  const bool came = pull.ReadUntil([&](const std::string& o) { return std::regex_search(o, frames); }, kRelayBoundMs);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("measured: symmetric pair through brisca-p2p-relay, first frames after %.1f s\n", seconds);
  ASSERT_TRUE(came) << pull.out() << rig.DeviceOutput();
  // Two more seconds of media, then the host stops.
  const std::regex more(R"(stats stream=1 video_fps=[1-9][^]*stats stream=1 video_fps=[1-9][^]*stats stream=1 video_fps=[1-9])");
  EXPECT_TRUE(pull.ReadUntil([&](const std::string& o) { return std::regex_search(o, more); }, 10000)) << pull.out();
  pull.Interrupt();
  ASSERT_TRUE(pull.ReadUntil([](const std::string& o) { return o.find("\nsummary ") != std::string::npos; }, 20000))
      << pull.out();
  const std::string& out = pull.out();
  EXPECT_NE(out.find("media stream=1 type=0 codec=H264"), std::string::npos) << out;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(summary stream=1 video_frames=(\d+) )"))) << out;
  const unsigned long videoFrames = std::stoul(m[1]);
  EXPECT_GT(videoFrames, 25u) << out;
  // The media went through the relay, between its two nodes.
  relay.Terminate();
  const std::regex stopped(R"(stopped nodes=(\d+) forwarded=(\d+) )");
  ASSERT_TRUE(relay.ReadUntil([&](const std::string& o) { return std::regex_search(o, m, stopped); }, 20000))
      << relay.out();
  EXPECT_GE(std::stoi(m[1]), 2);
  EXPECT_GE(std::stoul(m[2]), videoFrames);
}

}  // namespace
