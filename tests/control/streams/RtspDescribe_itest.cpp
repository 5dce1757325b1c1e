// DESCRIBE on the client's own connection, against the real test camera and a server that
// never answers.
#include "control/streams/RtspDescribe.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/streams/SdpParser.h"
#include "tests/control/streams/loopback_describe.h"
#include "tests/support/loopback_port.h"
#include "tests/support/test_camera.h"

namespace {

using brisca::test::DescribeOnLoopback;
using brisca::test::TestCamera;

TEST(RtspDescribeITest, SessionDescriptionOfTheCamera) {
  TestCamera camera;
  const RtspDescribeResult r = DescribeOnLoopback(camera.port(), camera.Url("/h264"));
  ASSERT_TRUE(r.ok) << r.error;
  const auto media = ParseSdp(r.sdp);
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].medium, "video");
  EXPECT_EQ(media[0].codecName, "H264");
  EXPECT_EQ(media[0].width, 1280u);
  EXPECT_EQ(media[0].height, 720u);
  EXPECT_EQ(media[0].frameRate, 25u);
  EXPECT_EQ(SdpParameterSets(media[0]).size(), 2u);
  EXPECT_EQ(media[1].codecName, "MPEG4-GENERIC");
  EXPECT_EQ(media[1].Fmtp("config"), "1210");
  EXPECT_TRUE(camera.WaitForLine("request DESCRIBE /h264", 10000));
}

TEST(RtspDescribeITest, BasicAndDigestCredentials) {
  const std::string password = "p@:%/x\"";
  for (const char* auth : {"basic", "digest"}) {
    SCOPED_TRACE(auth);
    TestCamera camera({"--user", "viewer", "--password", password, "--auth", auth});
    const std::string url = camera.Url("/h264");
    const RtspDescribeResult good = DescribeOnLoopback(camera.port(), url, "viewer", password);
    EXPECT_TRUE(good.ok) << good.error;
    EXPECT_FALSE(ParseSdp(good.sdp).empty());
    for (const std::string& wrong : {std::string("wrong"), std::string()}) {
      const RtspDescribeResult r = DescribeOnLoopback(camera.port(), url, wrong.empty() ? "" : "viewer", wrong);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error.rfind("401", 0), 0u) << r.error;
    }
  }
}

// A listener that takes connections (into its backlog) and never answers.
class SilentServer {
 public:
  SilentServer() : fd_(brisca::test::ListeningLoopbackSocket(&port_)) {}
  ~SilentServer() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_ = -1;
};

TEST(RtspDescribeITest, UnansweredDescribeEndsByItsTimeOrAStop) {
  SilentServer server;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/x";
  EXPECT_EQ(DescribeOnLoopback(server.port(), url, "", "", 200).error, "timed out");

  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  EXPECT_EQ(DescribeOnLoopback(server.port(), url, "", "", 600000, [&] { return stop.load(); }).error, "stopped");
  stopper.join();
}

}  // namespace
