#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "control/util/AgentPort.h"
#include "control/util/debug_util.h"
#include "tests/support/fake_relay_agent.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_port.h"

namespace {

using brisca::test::FakeAgentReply;
using brisca::test::FakeRelayAgent;

// The datagram as it must go out, built byte by byte.
std::string Expected(uint8_t command, uint16_t remotePort, const std::string& serial, const std::string& user,
                     const std::string& password) {
  std::string d(180, '\0');
  d[0] = static_cast<char>(command);
  d[1] = 1;
  d[2] = 1;
  d[6] = static_cast<char>(remotePort & 0xFF);
  d[7] = static_cast<char>(remotePort >> 8);
  d.replace(8, serial.size(), serial);
  d.replace(40, user.size(), user);
  d.replace(72, password.size(), password);
  return d;
}

FakeAgentReply Answer(uint16_t localPort) {
  FakeAgentReply r;
  r.localPort = localPort;
  return r;
}
FakeAgentReply Silent() {
  FakeAgentReply r;
  r.answer = false;
  return r;
}
FakeAgentReply Raw(std::string bytes) {
  FakeAgentReply r;
  r.bytes = std::move(bytes);
  return r;
}
// A reply with strayPort from another socket, then (when agentToo) the agent's with localPort.
FakeAgentReply Stray(uint16_t strayPort, bool agentToo, uint16_t localPort) {
  FakeAgentReply r = Answer(localPort);
  r.answer = agentToo;
  r.strayFirst = true;
  r.strayPort = strayPort;
  return r;
}

// A port on 127.0.0.1 with nobody behind it.
uint16_t UnusedUdpPort() { return brisca::test::UnusedLoopbackPort(SOCK_DGRAM); }

// An answer ends the wait at once, so the bound only has to outlast a busy machine; the tests
// that wait for an answer that never comes set a shorter one.
constexpr int32_t kAnswerWaitMs = 10000;

class AgentPort : public ::testing::Test {
 protected:
  AgentPort() {
    DebugInit();
    SetAgentPortSettings(AgentPortSettings{agent_.port(), kAnswerWaitMs});
  }
  void SetReplyWait(int32_t ms) { SetAgentPortSettings(AgentPortSettings{agent_.port(), ms}); }
  ~AgentPort() override {
    SetAgentPortSettings({});
    DebugRelease();
  }

  brisca::test::LogCapture log_;
  FakeRelayAgent agent_;
};

TEST_F(AgentPort, OpenSendsTheRequestAndTakesThePortOfTheReply) {
  agent_.SetReply(Answer(40123));
  EXPECT_EQ(OpenAgentPort("SN0001", "admin", "secret", 0x1234), 40123);
  const auto got = agent_.Received(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Expected(1, 0x1234, "SN0001", "admin", "secret"));
  EXPECT_FALSE(log_.Contains("secret", 100));
}

TEST_F(AgentPort, TextsLongerThanTheirFieldsAreCutAndTerminated) {
  agent_.SetReply(Answer(1));
  const std::string serial(40, 'S'), user(40, 'U'), password(200, 'P');
  EXPECT_EQ(OpenAgentPort(serial.c_str(), user.c_str(), password.c_str(), 554), 1);
  const auto got = agent_.Received(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Expected(1, 554, serial.substr(0, 31), user.substr(0, 31), password.substr(0, 107)));
}

TEST_F(AgentPort, CloseSendsTheReleaseWithoutWaiting) {
  agent_.SetReply(Silent());
  EXPECT_EQ(CloseAgentPort("SN0001"), 1);
  const auto got = agent_.Received(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Expected(3, 0, "SN0001", "", ""));
  EXPECT_TRUE(log_.Contains("RTSP: CloseAgentPort\n"));
  EXPECT_TRUE(log_.Contains("local IP = 127.0.0.1"));
  EXPECT_TRUE(log_.Contains("RTSP: CloseAgentPort OK."));

  // Nobody listening makes no difference.
  SetAgentPortSettings(AgentPortSettings{UnusedUdpPort(), 500});
  EXPECT_EQ(CloseAgentPort("SN0001"), 1);
}

TEST_F(AgentPort, SilentAgentGivesZeroWithoutALogLine) {
  SetReplyWait(500);
  agent_.SetReply(Silent());
  EXPECT_EQ(OpenAgentPort("SN0001", "u", "p", 554), 0);
  EXPECT_EQ(agent_.Received(1).size(), 1u);
  for (const char* text : {"recv msg failed", "select failed.", "conn not readable", "send msg failed"})
    EXPECT_FALSE(log_.Contains(text, 50)) << text;
}

TEST_F(AgentPort, RepliesOfAnotherLengthAreRefused) {
  for (size_t size : {0u, 6u, 179u, 181u, 1000u}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    if (size >= 6) bytes[4] = 0x39, bytes[5] = 0x30;
    agent_.SetReply(Raw(bytes));
    const int before = log_.CountContaining("recv msg failed", 0);
    EXPECT_EQ(OpenAgentPort("SN0001", "u", "p", 554), 0);
    EXPECT_GT(log_.CountContaining("recv msg failed", 200), before);
  }
}

TEST_F(AgentPort, ReplyFromAnotherPortIsNotTheAnswer) {
  SetReplyWait(3000);  // the whole bound passes; the stray reply must come within it
  agent_.SetReply(Stray(5555, false, 0));
  EXPECT_EQ(OpenAgentPort("SN0001", "u", "p", 554), 0);
  EXPECT_TRUE(log_.Contains("recv msg failed"));
  SetReplyWait(kAnswerWaitMs);

  // The agent's own answer after a stray one still counts.
  agent_.SetReply(Stray(5555, true, 6666));
  EXPECT_EQ(OpenAgentPort("SN0001", "u", "p", 554), 6666);
}

}  // namespace
