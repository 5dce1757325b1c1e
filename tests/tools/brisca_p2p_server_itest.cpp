// brisca-p2p-server as a user runs it: client nodes on real UDP log in to it
// over loopback with the credentials from its file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/transport/mv_socket_connect_record.h"
#include "p2p/transport/mv_socket_packets.h"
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

struct TimerService {
  TimerService() { EXPECT_EQ(mvTimerInit(16), 1u); }
  ~TimerService() { mvTimerCleanup(); }
};

MV_ADDR Loopback(uint16_t port) {
  MV_ADDR a{};
  mvStrToAddr(("0:0:0:127.0.0.1:" + std::to_string(port) + ":0").c_str(), &a);
  return a;
}

// Datagrams to the server from ordinary UDP sockets taken in turn, rate a
// second, until destroyed; packet(i) makes the i-th.
class Flood {
 public:
  Flood(uint16_t port, int sockets, int rate, std::function<std::vector<uint8_t>(uint64_t)> packet)
      : m_packet(std::move(packet)) {
    for (int i = 0; i < sockets; ++i) m_fds.push_back(socket(AF_INET, SOCK_DGRAM, 0));
    m_to.sin_family = AF_INET;
    m_to.sin_port = htons(port);
    m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_thread = std::thread([this, rate] { Run(rate); });
  }
  ~Flood() {
    m_stop = true;
    m_thread.join();
    for (int fd : m_fds) close(fd);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

 private:
  void Run(int rate) {
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t sent = 0; !m_stop; ++sent) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / rate));
      const std::vector<uint8_t> bytes = m_packet(sent);
      sendto(m_fds[sent % m_fds.size()], bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_to),
             sizeof(m_to));
    }
  }
  std::function<std::vector<uint8_t>(uint64_t)> m_packet;
  std::vector<int> m_fds;
  sockaddr_in m_to{};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

std::vector<uint8_t> MainRequest(uint16_t port) {
  MV_CNNT_RECORD r{};
  r.action = SOCK_ACT_MainRequest;
  r.flags = 0x05;
  r.srcMain = Loopback(40000);
  r.dstMain = Loopback(port);
  std::vector<uint8_t> bytes(84);
  mvCnntWrite(r, bytes.data());
  return bytes;
}

// A stranger's first session packet, which the server answers with a
// session of its own.
std::vector<uint8_t> InitQuery(uint64_t i) {
  MV_SOCK_PKT_INIT q{};
  q.head.bAction = MV_SOCK_ACT_INIT_QUERY;
  const uint32_t cookie = static_cast<uint32_t>(i) | 1;
  std::memcpy(q.ownCookie, &cookie, sizeof(cookie));
  std::snprintf(q.szName, sizeof(q.szName), "half-%llu", static_cast<unsigned long long>(i));
  const auto* b = reinterpret_cast<const uint8_t*>(&q);
  return std::vector<uint8_t>(b, b + sizeof(q));
}

// A credentials file in its own folder.
struct Users {
  explicit Users(const char* lines) { std::ofstream(dir / "users") << lines; }
  std::string path() const { return dir / "users"; }
  brisca::test::TempDir dir;
};
// How often text stands in the writable memory of a process (heap, stacks,
// anonymous maps), read the way a memory dump would.
int CopiesInMemory(pid_t pid, const std::string& text) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  if (mem < 0) return -1;
  int copies = 0;
  std::string line;
  std::vector<char> chunk;
  while (std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[1] != 'w') continue;
    chunk.resize(to - from);
    const ssize_t got = pread(mem, chunk.data(), chunk.size(), static_cast<off_t>(from));
    if (got <= 0) continue;
    for (auto at = chunk.begin(); (at = std::search(at, chunk.begin() + got, text.begin(), text.end())) !=
                                  chunk.begin() + got;
         ++at) {
      ++copies;
    }
  }
  close(mem);
  return copies;
}

// The server tool on a credentials file of its own, with the timer service
// that client nodes of the test need.
struct RunningServer {
  explicit RunningServer(const char* lines, const std::vector<std::string>& options = {})
      : users(lines), process(Argv(options)), port(ReadyPort(process)), svr(Loopback(port)) {}
  std::vector<std::string> Argv(const std::vector<std::string>& options) const {
    std::vector<std::string> argv = {BRISCA_P2P_SERVER_PATH, "--credentials", users.path(), "--seconds", "120"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
  Users users;
  ChildProcess process;
  uint16_t port;
  MV_ADDR svr;
  TimerService timers;
};

// A client node on the real socket module that logs in to the server.
struct Device {
  Device(const MV_ADDR& svr, const char* user, const char* pass, const char* own = "0:0:0:127.0.0.1:0:0",
         uint32_t flags = 0x10002)
      : client(std::make_unique<CMVSessionSockets>()) {
    ok = client.node->SetAddr(own) == 1 && client.Start() && client.AddServer(svr, flags) != 0 &&
         client.Login(user, pass, 1) == MV_REQ_LATER;
  }
  ~Device() { client.node->Clean(); }
  // The login's answer, or -1 while none came.
  int64_t Answer() {
    auto r = client.Replies(1);
    return r.empty() ? -1 : static_cast<int64_t>(r[0].word);
  }
  TestClient client;
  bool ok = false;
};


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

TEST(BriscaP2pServer, AMainRequestFloodFromOneSocketLeavesLoginsAnswered) {
  RunningServer server("dev* d-pw\n");
  ASSERT_NE(server.port, 0) << server.process.out();
  const MV_ADDR svr = server.svr;
  Flood flood(server.port, 1, 2000, [&](uint64_t) { return MainRequest(server.port); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const char* user : {"dev-1", "dev-2", "dev-3"}) {
    Device d(svr, user, "d-pw");
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(WaitFor([&] { return d.Answer() == 0; }, 10000)) << user << " answer " << d.Answer();
  }
}

TEST(BriscaP2pServer, FortyDevicesLogInAndStayOnlineWhileHalfOpenSessionsMakeWayForANewcomer) {
  struct Case {
    std::vector<std::string> options;
    bool flood;
  } cases[] = {{{}, false}, {{"--max-peers", "48"}, true}};
  for (const Case& c : cases) {
    RunningServer server("dev* d-pw\n", c.options);
    ASSERT_NE(server.port, 0) << server.process.out();
    const MV_ADDR svr = server.svr;
    std::vector<std::unique_ptr<Device>> devices;
    for (int i = 0; i < 40; ++i) {
      devices.push_back(std::make_unique<Device>(svr, ("dev-" + std::to_string(i)).c_str(), "d-pw"));
      ASSERT_TRUE(devices.back()->ok);
    }
    auto online = [&] {
      int n = 0;
      for (auto& d : devices) n += d->Answer() == 0 && d->client.Status(d->client.server) == MV_PEER_ONLINE;
      return n;
    };
    EXPECT_TRUE(WaitFor([&] { return online() == 40; }, 20000)) << online() << " online";
    if (!c.flood) continue;
    Flood flood(server.port, 512, 200, InitQuery);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Device late(svr, "dev-late", "d-pw");
    ASSERT_TRUE(late.ok);
    EXPECT_TRUE(WaitFor([&] { return late.Answer() == 0; }, 10000)) << "answer " << late.Answer();
    EXPECT_EQ(online(), 40);
    for (auto& d : devices) EXPECT_TRUE(d->client.ExtRequests(MV_METH_EXT_ERROR).empty());
  }
}

TEST(BriscaP2pServer, AGuessingSourceIsSlowedWhileTheOwnerFromAnotherAddressLogsInAtOnce) {
  RunningServer server("cam c-pw\n");
  ASSERT_NE(server.port, 0) << server.process.out();
  const MV_ADDR svr = server.svr;
  // Wrong at first; slowed (busy) before the guesses run out.
  std::vector<int64_t> answers;
  while (answers.size() < 10 && (answers.empty() || answers.back() != MV_PEER_ERR_BUSY)) {
    // A user name that would start a forged log line.
    Device guess(svr, "cam\nForged line", "guess-pw");
    ASSERT_TRUE(guess.ok);
    ASSERT_TRUE(WaitFor([&] { return guess.Answer() >= 0; }));
    answers.push_back(guess.Answer());
  }
  ASSERT_GE(answers.size(), 4u);
  EXPECT_EQ(std::vector<int64_t>(answers.begin(), answers.begin() + 3), std::vector<int64_t>(3, MV_PEER_ERR_CHECK));
  EXPECT_EQ(answers.back(), MV_PEER_ERR_BUSY);
  Device owner(svr, "cam", "c-pw", "0:0:0:127.0.0.2:0:0");
  ASSERT_TRUE(owner.ok);
  ASSERT_TRUE(WaitFor([&] { return owner.Answer() >= 0; }));
  EXPECT_EQ(owner.Answer(), 0);
  ChildProcess& out = server.process;
  out.ReadUntil([](const std::string& o) { return o.find("Login slowed") != std::string::npos; }, 5000);
  EXPECT_NE(out.out().find("Login slowed, User=cam?Forged line, Source=127.0.0.1"), std::string::npos) << out.out();
  EXPECT_EQ(out.out().find("\nForged line"), std::string::npos);
  EXPECT_EQ(out.out().find("guess-pw"), std::string::npos);
}

TEST(BriscaP2pServer, APasswordStandsOnlyInTheUserTableAfterTheFileIsReadAndLoginsAreAnswered) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow maps are too large to read as a dump";
#endif
  const std::string pass = "Zq9-secret-marker-0123456789";
  const std::string lines = "cam " + pass + "\nother x-pw\n";
  RunningServer server(lines.c_str());
  ASSERT_NE(server.port, 0) << server.process.out();
  EXPECT_EQ(CopiesInMemory(server.process.pid(), pass), 1) << "after reading the file";
  for (bool digest : {true, false}) {
    Device d(server.svr, "cam", pass.c_str(), "0:0:0:127.0.0.1:0:0", 0x10002 | (digest ? MV_PEER_FLAG_DIGEST : 0));
    ASSERT_TRUE(d.ok);
    ASSERT_TRUE(WaitFor([&] { return d.Answer() == 0; }));
    d.client.node->Clean();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(CopiesInMemory(server.process.pid(), pass), 1) << "after a login, digest " << digest;
  }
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
