// brisca-p2p-server as a user runs it: client nodes on real UDP log in to it
// over loopback with the credentials from its file.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "p2p/transport/mv_timer.h"
#include "tests/p2p/session/support/test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

#ifndef BRISCA_P2P_SERVER_PATH
#error "BRISCA_P2P_SERVER_PATH must name brisca-p2p-server"
#endif

namespace {

using brisca::test::ChildProcess;
using sessiontest::TestClient;

using brisca::test::WaitFor;

// The server's port from its "ready port=N" line, or 0.
uint16_t ReadyPort(ChildProcess& server) {
  // The newline belongs to the pattern so that a line arriving in pieces cannot match too early:
  // "ready port=40" with digits still to come is no match.
  const std::regex ready(R"(ready port=(\d+)\n)");
  std::smatch m;
  if (!server.ReadUntil([&](const std::string& o) { return std::regex_search(o, m, ready); }, 20000)) return 0;
  return static_cast<uint16_t>(std::stoi(m[1]));
}

TEST(BriscaP2pServer, ClientsLogInWithTheFileCredentialsDigestOrPlainAndAWrongPasswordIsRefused) {
  brisca::test::TempDir dir;
  {
    std::ofstream f(dir / "users");
    // The blanks after the user only separate, and the password runs to the end of the line: "bob
    // two words" stands for the password "two words".
    f << "# users\nalice a-pw\nbob   two words\n";
  }
  ChildProcess server({BRISCA_P2P_SERVER_PATH, "--credentials", dir / "users", "--seconds", "120"});
  const uint16_t port = ReadyPort(server);
  ASSERT_NE(port, 0) << server.out();

  ASSERT_EQ(mvTimerInit(16), 1u);
  // Declared before the clients, so it is destroyed after them, and it also runs when a failed
  // ASSERT leaves the test early.
  struct TimerStop {
    ~TimerStop() { mvTimerCleanup(); }
  } timerStop;
  MV_ADDR svr{};
  ASSERT_EQ(mvStrToAddr(("0:0:0:127.0.0.1:" + std::to_string(port) + ":0").c_str(), &svr), 1u);
  struct Case {
    const char* user;
    const char* pass;
    bool digest;
    uint32_t error;
  };
  // Two logins that must succeed, one with digest and one without, then three refusals: a password
  // cut at its blank, a wrong one, and an unknown user with another user's password. All three
  // refusals expect the same error word.
  const Case cases[] = {{"alice", "a-pw", true, 0},
                        {"bob", "two words", false, 0},
                        {"bob", "two", false, MV_PEER_ERR_CHECK},
                        {"alice", "b-pw", true, MV_PEER_ERR_CHECK},
                        {"mallory", "a-pw", false, MV_PEER_ERR_CHECK}};
  for (const Case& c : cases) {
    TestClient client(std::make_unique<CMVSessionSockets>());
    ASSERT_EQ(client.node->SetAddr("0:0:0:127.0.0.1:0:0"), 1u);
    ASSERT_TRUE(client.Start());
    ASSERT_NE(client.AddServer(svr, 0x10002 | (c.digest ? MV_PEER_FLAG_DIGEST : 0)), 0u);
    // The call itself decides nothing yet. The outcome comes later as a reply filed under the same
    // number 1, which the next line waits for.
    ASSERT_EQ(client.Login(c.user, c.pass, 1), MV_REQ_LATER);
    ASSERT_TRUE(WaitFor([&] { return !client.Replies(1).empty(); })) << c.user << " " << c.pass;
    EXPECT_EQ(client.Replies(1)[0].word, c.error) << c.user << " " << c.pass;
    if (c.error == 0) {
      EXPECT_EQ(client.Status(client.server), MV_PEER_ONLINE);
    }
    client.node->Clean();
  }
  EXPECT_EQ(server.out().find("a-pw"), std::string::npos) << "no password in the output";
  server.Interrupt();
  EXPECT_EQ(server.Wait(20000), 0);
}

TEST(BriscaP2pServer, ABadCredentialsLineStopsTheServerBeforeItListens) {
  brisca::test::TempDir dir;
  {
    std::ofstream f(dir / "users");
    // The first line is valid, so this checks that one bad line is enough to refuse the whole
    // file.
    f << "alice a-pw\nsecret-without-user\n";
  }
  ChildProcess server({BRISCA_P2P_SERVER_PATH, "--credentials", dir / "users"});
  EXPECT_EQ(server.Wait(20000), 1);
  EXPECT_EQ(server.out().find("ready"), std::string::npos);
}

}  // namespace
