// The engine end to end on loopback: a server node on its own socket module,
// a camera instance and a client instance of the monitor interface, each with
// the product node, peer class, data class and UDP4 driver. The client sends
// numbered messages on every priority and the camera echoes them back.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/session/mv_monitor.h"
#include "p2p/session/mv_monitor_env.h"
#include "p2p/session/mv_monitor_log.h"
#include "p2p/session/mv_peer_proto.h"
#include "p2p/session/mv_session_sockets.h"
#include "p2p/transport/mv_timer.h"
#include "tests/p2p/session/support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// The engine's lines go to stderr when BRISCA_ENGINE_LOG is set.
void Quiet(uint32_t, const char* line) {
  if (std::getenv("BRISCA_ENGINE_LOG") != nullptr) std::fputs(line, stderr);
}

// Size and bytes of message k on priority p: 1 B up to 100 KB, mostly small.
uint32_t SizeOf(uint32_t p, uint32_t k) {
  uint32_t h = (p * 2654435761u) ^ (k * 40503u + 17u);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  if (k % 10 == 9) return 50 * 1024 + h % (50 * 1024 + 1);
  return 1 + h % 4096;
}

std::vector<uint8_t> Message(uint32_t p, uint32_t k) {
  std::vector<uint8_t> m(SizeOf(p, k));
  uint32_t x = p * 1000003u + k * 7919u + 1u;
  for (uint8_t& b : m) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  if (m.size() >= 8) {
    std::memcpy(m.data(), &k, 4);
    std::memcpy(m.data() + 4, &p, 4);
  }
  return m;
}

class Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    MonitorLogInstall(&Quiet);
    MonitorSetLogMask(0xFFFF);
  }
  void SetUp() override {
    m_saved = mvMonitorEnv();
    MonitorEnv& env = mvMonitorEnv();
    env = MonitorEnv{};
    env.selectAddr = [](MV_ADDR* local, const MV_ADDR*) -> uint32_t {
      *local = MV_ADDR{};
      local->ip[3] = 0x0100007F;
      return 1;
    };
    // The server's node runs before any instance starts the timer service.
    ASSERT_EQ(mvTimerInit(1024), 1u);
    m_server = std::make_unique<sessiontest::TestServer>();
    m_server->AddUser("_CMR_dev1", "pw-dev");
    m_server->AddUser("_CLT_*", "pw-cli");  // client names carry a random prefix
    ASSERT_EQ(m_server->Node().SetAddr("0:0:0:127.0.0.1:0:0"), 1u);
    ASSERT_TRUE(m_server->Start());
    auto& sock = static_cast<CMVSessionSockets&>(m_server->Node().Sockets()).Socket();
    MV_ADDR a{};
    for (int i = 0; i < 1000 && (sock.GetAddr(&a, MV_ADDR_IPV4) != 1 || a.port == 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(a.port, 0);
    m_svrAddr = "127.0.0.1:" + std::to_string(a.port);
  }
  void TearDown() override {
    for (uint32_t id : m_ids) mvCleanup(id);
    m_ids.clear();
    m_server.reset();
    mvTimerCleanup();
    mvMonitorEnv() = m_saved;
  }

  uint32_t Init(uint32_t mode, const char* user, const char* pass, uint32_t sessDrop = 0) {
    uint32_t id = 0;
    MV_INIT_PARAM p{};
    p.uSessDrop = sessDrop;
    EXPECT_EQ(mvInitialize(&id, mode, user, pass, m_svrAddr.c_str(), "", &p, &Quiet), 0);
    m_ids.push_back(id);
    return id;
  }
  // A camera instance "dev1" and a client instance, both logged in.
  void LogInBoth(uint32_t* dev, uint32_t* cli) {
    *dev = Init(MV_MODE_CAMERA, "dev1", "pw-dev");
    *cli = Init(MV_MODE_CLIENT, "cli1", "pw-cli");
    ASSERT_TRUE(WaitEvent(*dev, MV_EVENT_LOGIN, nullptr, kLoginSeconds));
    ASSERT_TRUE(WaitEvent(*cli, MV_EVENT_LOGIN, nullptr, kLoginSeconds));
  }
  void Cleanup(uint32_t id) {
    mvCleanup(id);
    std::erase(m_ids, id);
  }

  // Waits for an instance event (session 0) or a session event; true when it came.
  static bool WaitEvent(uint32_t id, uint32_t want, uint32_t* sess, int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      uint32_t s = 0, e = 0, p = MONITOR_ANY;
      if (mvEvent(id, &s, &e, &p, 200) == 0 && e == want) {
        if (sess != nullptr) *sess = s;
        return true;
      }
    }
    return false;
  }
  static constexpr uint32_t MONITOR_ANY = 4;
  // A login on loopback takes well under a second; the bound stays below the
  // ten seconds after which a lost first server contact is tried again, so
  // such a loss fails the test.
  static constexpr int kLoginSeconds = 8;

  MonitorEnv m_saved;
  std::unique_ptr<sessiontest::TestServer> m_server;
  std::string m_svrAddr;
  std::vector<uint32_t> m_ids;
};

// The camera side: echoes every message on its own priority, holding what
// it could not write until the session is writable again. With closeEnded it
// frees a session that ends, as a camera's application does.
class Echo {
 public:
  explicit Echo(uint32_t id, bool closeEnded = false) : m_id(id), m_closeEnded(closeEnded), m_thread([this] { Run(); }) {}
  ~Echo() {
    m_stop = true;
    m_thread.join();
  }
  uint32_t Session() const { return m_sess.load(); }
  // The LOGIN and LOGOUT events the instance gave, in order.
  std::vector<uint32_t> Logins() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_logins;
  }

 private:
  void Run() {
    std::vector<uint8_t> buf(128 * 1024);
    std::array<std::deque<std::vector<uint8_t>>, 4> held;
    while (!m_stop) {
      bool holding = false;
      for (const auto& q : held) holding = holding || !q.empty();
      uint32_t s = holding ? m_sess.load() : 0, e = 0, p = 4;
      if (mvEvent(m_id, &s, &e, &p, 100) != 0) continue;
      if (e == MV_EVENT_CONNECT) m_sess = s;
      if (m_closeEnded && (e == MV_EVENT_CLOSE || e == MV_EVENT_OFFLINE) && s != 0) {
        mvClose(m_id, s);
        if (m_sess.load() == s) m_sess = 0;
        for (auto& q : held) q.clear();
        continue;
      }
      if (e == MV_EVENT_LOGIN || e == MV_EVENT_LOGOUT) {
        std::lock_guard<std::mutex> lock(m_mu);
        m_logins.push_back(e);
      }
      if (e == MV_EVENT_READ && s != 0) {
        for (;;) {
          uint32_t prio = 4;
          const int32_t n = mvRead(m_id, s, buf.data(), static_cast<uint32_t>(buf.size()), &prio);
          if (n < 0) break;
          held[prio & 3].emplace_back(buf.begin(), buf.begin() + n);
        }
      }
      const uint32_t sess = m_sess.load();
      if (sess == 0) continue;
      for (uint32_t q = 0; q < 4; ++q) {
        while (!held[q].empty()) {
          const auto& m = held[q].front();
          if (mvWrite(m_id, sess, m.data(), static_cast<uint32_t>(m.size()), q) < 0) break;
          held[q].pop_front();
        }
      }
    }
  }

  uint32_t m_id;
  bool m_closeEnded;
  std::mutex m_mu;
  std::vector<uint32_t> m_logins;
  std::atomic<uint32_t> m_sess{0};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

struct Traffic {
  uint32_t woulds = 0;
  uint32_t received[4] = {};
  std::string fault;
};

// Sends count messages on each priority and checks each echo in order.
Traffic Exchange(uint32_t id, uint32_t sess, uint32_t count, int seconds) {
  Traffic t;
  uint32_t sent[4] = {};
  bool blocked[4] = {};
  std::vector<uint8_t> buf(128 * 1024);
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  auto done = [&] {
    for (uint32_t p = 0; p < 4; ++p) {
      if (t.received[p] < count) return false;
    }
    return true;
  };
  while (!done() && t.fault.empty() && Clock::now() < until) {
    for (uint32_t p = 0; p < 4; ++p) {
      while (!blocked[p] && sent[p] < count) {
        const auto m = Message(p, sent[p]);
        const int32_t r = mvWrite(id, sess, m.data(), static_cast<uint32_t>(m.size()), p);
        if (r == MV_ERROR_WOULDBLOCK) {
          blocked[p] = true;
          ++t.woulds;
        } else if (r != static_cast<int32_t>(m.size())) {
          t.fault = "write " + std::to_string(r);
          return t;
        } else {
          ++sent[p];
        }
      }
    }
    // With the session named, mvEvent answers WRITE at once while any
    // priority has room: name it only while a writer waits for room.
    bool waiting = false;
    for (uint32_t q = 0; q < 4; ++q) waiting = waiting || (blocked[q] && sent[q] < count);
    uint32_t s = waiting ? sess : 0, e = 0, p = 4;
    if (mvEvent(id, &s, &e, &p, 200) != 0 || s != sess) continue;
    if (e == MV_EVENT_WRITE) {
      for (uint32_t q = 0; q < 4; ++q) {
        if (p >= 4 || p == q) blocked[q] = false;
      }
    } else if (e == MV_EVENT_READ) {
      for (;;) {
        uint32_t prio = 4;
        const int32_t n = mvRead(id, sess, buf.data(), static_cast<uint32_t>(buf.size()), &prio);
        if (n < 0) break;
        const uint32_t q = prio & 3;
        const auto want = Message(q, t.received[q]);
        if (t.received[q] >= count || want.size() != static_cast<size_t>(n) ||
            std::memcmp(want.data(), buf.data(), want.size()) != 0) {
          t.fault = "echo " + std::to_string(t.received[q]) + " on priority " + std::to_string(q) + " differs";
          return t;
        }
        ++t.received[q];
      }
    } else if (e == MV_EVENT_CLOSE) {
      t.fault = "session closed";
      return t;
    }
  }
  return t;
}

// Opens a session from the client to "dev1" and waits for it to connect; 0 on failure.
uint32_t OpenToCamera(uint32_t cli) {
  uint32_t sess = 0, connected = 0;
  if (mvOpen(cli, "dev1", &sess) != 0) return 0;
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until) {
    uint32_t s = 0, e = 0, p = 4;
    if (mvEvent(cli, &s, &e, &p, 200) == 0 && e == MV_EVENT_CONNECT) {
      connected = s;
      break;
    }
  }
  return connected == sess ? sess : 0;
}

TEST_F(Engine, CameraAndClientLogInConnectAndEchoOnEveryPriority) {
  uint32_t dev = 0, cli = 0;
  ASSERT_NO_FATAL_FAILURE(LogInBoth(&dev, &cli));

  Echo echo(dev);
  const uint32_t sess = OpenToCamera(cli);
  ASSERT_NE(sess, 0u);

  const Traffic t = Exchange(cli, sess, 500, 240);
  EXPECT_EQ(t.fault, "");
  for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(t.received[p], 500u) << "priority " << p;
  EXPECT_GT(t.woulds, 0u) << "the writer never filled a send ring";
  MV_INFO info{};
  EXPECT_EQ(mvInfo(cli, sess, &info), 0);
  EXPECT_STREQ(info.szPeer, "_CMR_dev1");
}

TEST_F(Engine, MessagesUpToTheAnnouncedLimitGoAndLongerOnesAreRefusedWhole) {
  uint32_t dev = 0, cli = 0;
  ASSERT_NO_FATAL_FAILURE(LogInBoth(&dev, &cli));
  const uint32_t sess = OpenToCamera(cli);
  ASSERT_NE(sess, 0u);
  MV_INIT_PARAM defaults{};
  for (uint32_t p = 0; p < 4; ++p) {
    SCOPED_TRACE(p);
    const uint32_t max = mvMessageMax(defaults, p);
    ASSERT_GT(max, 0u);
    const std::vector<uint8_t> m(max + 1, 'm');
    EXPECT_EQ(mvWrite(cli, sess, m.data(), max + 1, p), MV_ERROR_BADPARAM);
    EXPECT_EQ(mvWrite(cli, sess, m.data(), max, p), static_cast<int32_t>(max));
  }
  EXPECT_EQ(mvMessageMax(defaults, 0), 163840u);
  EXPECT_EQ(mvMessageMax(defaults, 4), 0u);
}

TEST_F(Engine, TheClientReconnectsAfterTheCameraStartsAgain) {
  uint32_t dev = 0, cli = 0;
  ASSERT_NO_FATAL_FAILURE(LogInBoth(&dev, &cli));
  uint32_t sess = 0;
  {
    Echo echo(dev);
    sess = OpenToCamera(cli);
    ASSERT_NE(sess, 0u);
    EXPECT_EQ(Exchange(cli, sess, 20, 60).fault, "");
  }
  Cleanup(dev);
  // The session ends on the client's side (its peer checks and drop time-out).
  const auto until = Clock::now() + std::chrono::seconds(90);
  bool ended = false;
  while (!ended && Clock::now() < until) {
    uint32_t s = 0, e = 0, p = 4;
    ended = mvEvent(cli, &s, &e, &p, 200) == 0 && s == sess && (e == MV_EVENT_CLOSE || e == MV_EVENT_OFFLINE);
  }
  ASSERT_TRUE(ended);
  mvClose(cli, sess);

  dev = Init(MV_MODE_CAMERA, "dev1", "pw-dev");
  ASSERT_TRUE(WaitEvent(dev, MV_EVENT_LOGIN, nullptr, kLoginSeconds));
  Echo echo(dev);
  sess = OpenToCamera(cli);
  ASSERT_NE(sess, 0u);
  const Traffic t = Exchange(cli, sess, 50, 60);
  EXPECT_EQ(t.fault, "");
  for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(t.received[p], 50u) << "priority " << p;
}

// The client ends a connected session itself and opens one again at once,
// while the camera's application frees the session the close ended: each new
// session connects well before the client's 30 s drop time would reopen it.
TEST_F(Engine, AClientReopensAtOnceAfterClosingItsOwnSession) {
  const uint32_t dev = Init(MV_MODE_CAMERA, "dev1", "pw-dev");
  const uint32_t cli = Init(MV_MODE_CLIENT, "cli1", "pw-cli", 30);
  ASSERT_TRUE(WaitEvent(dev, MV_EVENT_LOGIN, nullptr, kLoginSeconds));
  ASSERT_TRUE(WaitEvent(cli, MV_EVENT_LOGIN, nullptr, kLoginSeconds));
  Echo echo(dev, true);
  uint32_t sess = OpenToCamera(cli);
  ASSERT_NE(sess, 0u);
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(Exchange(cli, sess, 5, 60).fault, "") << "round " << round;
    mvClose(cli, sess);
    uint32_t next = 0;
    ASSERT_EQ(mvOpen(cli, "dev1", &next), 0);
    const auto start = Clock::now();
    uint32_t connected = 0;
    while (connected != next && Clock::now() < start + std::chrono::seconds(15)) {
      uint32_t s = 0, e = 0, p = 4;
      if (mvEvent(cli, &s, &e, &p, 200) == 0 && e == MV_EVENT_CONNECT) connected = s;
    }
    ASSERT_EQ(connected, next) << "round " << round << ": the new session did not connect within 15 s";
    sess = next;
  }
}

TEST_F(Engine, AnIdleSessionOutlivesTheCameraDropTime) {
  uint32_t dev = 0, cli = 0;
  ASSERT_NO_FATAL_FAILURE(LogInBoth(&dev, &cli));
  Echo echo(dev);
  const uint32_t sess = OpenToCamera(cli);
  ASSERT_NE(sess, 0u);
  // The client's keep-alives hold the camera's side past its 15 s limit.
  const auto until = Clock::now() + std::chrono::seconds(18);
  while (Clock::now() < until) {
    uint32_t s = 0, e = 0, p = 4;
    if (mvEvent(cli, &s, &e, &p, 200) == 0 && s == sess) {
      ASSERT_NE(e, static_cast<uint32_t>(MV_EVENT_CLOSE));
      ASSERT_NE(e, static_cast<uint32_t>(MV_EVENT_OFFLINE));
    }
  }
  const Traffic t = Exchange(cli, sess, 10, 60);
  EXPECT_EQ(t.fault, "");
  for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(t.received[p], 10u) << "priority " << p;
}

// Waits until the client's session takes writes again: mvEvent names it and
// answers WRITE once its data object is synchronised anew.
bool WaitWritable(uint32_t cli, uint32_t sess, int seconds) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    uint32_t s = sess, e = 0, p = 4;
    if (mvEvent(cli, &s, &e, &p, 200) == 0 && s == sess && e == MV_EVENT_WRITE) return true;
  }
  return false;
}

TEST_F(Engine, AServerRestartLogsTheInstancesOutAndInAndTheSessionResumes) {
  uint32_t dev = 0, cli = 0;
  ASSERT_NO_FATAL_FAILURE(LogInBoth(&dev, &cli));
  Echo echo(dev);
  const uint32_t sess = OpenToCamera(cli);
  ASSERT_NE(sess, 0u);
  ASSERT_EQ(Exchange(cli, sess, 20, 60).fault, "");

  // The camera first, then the client: each logs out, logs in again a
  // second later, and the session carries data again on the same id.
  ASSERT_EQ(m_server->Notify("_CMR_dev1", "Restart?Reason=test"), 0u);
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (echo.Logins().size() < 2 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(echo.Logins(), (std::vector<uint32_t>{MV_EVENT_LOGOUT, MV_EVENT_LOGIN}));
  // The camera's new node holds no data object: the client drops its own
  // (the slot stays) and opens it again.
  uint32_t closed = 0;
  ASSERT_TRUE(WaitEvent(cli, MV_EVENT_CLOSE, &closed, 30));
  EXPECT_EQ(closed, sess);
  ASSERT_TRUE(WaitWritable(cli, sess, 60));
  Traffic t = Exchange(cli, sess, 20, 60);
  EXPECT_EQ(t.fault, "");
  for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(t.received[p], 20u) << "priority " << p;

  std::string client;
  for (const auto& r : m_server->Seen()) {
    if (r.method == MV_METH_PEER_LOGIN && r.text.rfind("_CLT_", 0) == 0) client = r.text;
  }
  ASSERT_FALSE(client.empty());
  ASSERT_EQ(m_server->Notify(client, "Restart"), 0u);
  ASSERT_TRUE(WaitEvent(cli, MV_EVENT_LOGOUT, nullptr, 30));
  ASSERT_TRUE(WaitEvent(cli, MV_EVENT_LOGIN, nullptr, 30));
  ASSERT_TRUE(WaitWritable(cli, sess, 60));
  t = Exchange(cli, sess, 20, 60);
  EXPECT_EQ(t.fault, "");
  for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(t.received[p], 20u) << "priority " << p;
  MV_INFO info{};
  EXPECT_EQ(mvInfo(cli, sess, &info), 0);
  EXPECT_STREQ(info.szPeer, "_CMR_dev1");
}

}  // namespace
