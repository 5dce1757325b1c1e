/*
 * Checks the stored proxy settings, the choice of a local address for a given remote, and the
 * process-wide network object. The fixture opens the log anew for each of its tests and sends the
 * lines to a global list, so a test can also check what was logged. The proxy tests rely on all or
 * nothing: either the three texts fit with their terminators or no buffer is touched.
 */
#include "p2p/transport/mv_sysnet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2p/transport/mv_log.h"

namespace {

// The log output is a plain function without a context argument, so the lines have to be kept in a
// global. SetUp empties it, or lines of an earlier test could satisfy a check.
std::vector<std::pair<uint32_t, std::string>> g_lines;
void Capture(uint32_t level, const char* line) { g_lines.emplace_back(level, line); }

// Looks for the text between the line's prefix and its line end, so a longer message that merely
// begins with the text does not count.
bool Logged(uint32_t level, const std::string& text) {
  for (const auto& [l, line] : g_lines)
    if (l == level && line.find(": " + text + "\r\n") != std::string::npos) return true;
  return false;
}

class SysNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    ASSERT_EQ(mvLogOpen(0xFFFF, "/tmp", nullptr), 1u);
    ASSERT_EQ(mvLogAddOutput(&Capture), 1u);
  }
  void TearDown() override { mvLogClose(); }
  CMVSysNet net;
};

TEST_F(SysNetTest, GetProxyBufferRules) {
  char a[64], u[64], p[64];
  EXPECT_EQ(net.GetProxy(0, nullptr, 64, u, 64, p, 64), 0u);
  EXPECT_EQ(net.GetProxy(0, a, 64, nullptr, 64, p, 64), 0u);
  EXPECT_EQ(net.GetProxy(0, a, 64, u, 64, nullptr, 64), 0u);
  // No proxy set: three empty texts.
  std::strcpy(a, "x");
  std::strcpy(u, "x");
  std::strcpy(p, "x");
  ASSERT_EQ(net.GetProxy(0, a, 64, u, 64, p, 64), 1u);
  EXPECT_STREQ(a, "");
  EXPECT_STREQ(u, "");
  EXPECT_STREQ(p, "");

  ASSERT_EQ(net.SetProxy(0, 1, "1.2.3", "user", "pw"), 1u);
  struct Case {
    uint32_t aSize, uSize, pSize, result;
  };
  // Each size must include the terminator: "1.2.3" needs 6, "user" 5 and "pw" 3. One buffer that
  // is a byte short makes the whole call fail.
  const Case cases[] = {{5, 64, 64, 0}, {6, 64, 64, 1}, {6, 4, 64, 0}, {6, 5, 64, 1},
                        {6, 5, 2, 0},   {6, 5, 3, 1},   {0, 5, 3, 0}};
  for (const Case& c : cases) {
    // The marks show whether a refused call wrote anything, even to the buffers that were large
    // enough.
    std::strcpy(a, "-");
    std::strcpy(u, "-");
    std::strcpy(p, "-");
    EXPECT_EQ(net.GetProxy(0, a, c.aSize, u, c.uSize, p, c.pSize), c.result) << c.aSize << c.uSize << c.pSize;
    if (c.result) {
      EXPECT_STREQ(a, "1.2.3");
      EXPECT_STREQ(u, "user");
      EXPECT_STREQ(p, "pw");
    } else {  // nothing copied
      EXPECT_STREQ(a, "-");
      EXPECT_STREQ(u, "-");
      EXPECT_STREQ(p, "-");
    }
  }

  // Off, or in use with an empty address: empty texts whatever is stored.
  for (auto [inUse, addr] : {std::pair<uint32_t, const char*>{0, "proxy:8080"}, {1, ""}, {1, nullptr}}) {
    ASSERT_EQ(net.SetProxy(0, inUse, addr, "user", "secret"), 1u);
    std::strcpy(p, "-");
    // Two bytes could not hold "user" or "secret". The call succeeds because the stored texts are
    // not measured while the proxy is off or has no address.
    ASSERT_EQ(net.GetProxy(0, a, 2, u, 2, p, 2), 1u);
    EXPECT_STREQ(a, "");
    EXPECT_STREQ(u, "");
    EXPECT_STREQ(p, "");
  }
  // Null user and password are stored as empty texts; replacing a password.
  ASSERT_EQ(net.SetProxy(0, 1, "proxy:8080", nullptr, "first-secret"), 1u);
  // The null password has to replace the earlier one; the empty text read back shows that nothing
  // of it is left.
  ASSERT_EQ(net.SetProxy(0, 1, "proxy:8080", nullptr, nullptr), 1u);
  ASSERT_EQ(net.GetProxy(0, a, 64, u, 64, p, 64), 1u);
  EXPECT_STREQ(a, "proxy:8080");
  EXPECT_STREQ(u, "");
  EXPECT_STREQ(p, "");
  // The later passwords all contain "secret", so one search per line shows whether any of them
  // reached the log.
  for (const auto& [l, line] : g_lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

MV_ADDR V4(const char* text, uint16_t port) {
  MV_ADDR a{};
  inet_pton(AF_INET, text, &a.ip[3]);
  a.port = port;
  // A nonzero port2 in the remote makes it visible if NetSelectAddr copied it; the local address
  // must come back with 0.
  a.port2 = 77;
  return a;
}

TEST_F(SysNetTest, NetSelectAddrToLoopback) {
  MV_ADDR local{};
  // A leftover port in the output must be cleared by the call, not kept.
  local.port = 1;
  const MV_ADDR remote = V4("127.0.0.1", 9000);
  ASSERT_EQ(net.NetSelectAddr(&local, &remote), 1u);
  const MV_ADDR want = V4("127.0.0.1", 0);
  EXPECT_EQ(std::memcmp(local.ip, want.ip, sizeof(want.ip)), 0);
  EXPECT_EQ(local.port, 0);
  EXPECT_EQ(local.port2, 0);
  EXPECT_TRUE(Logged(3, "NetSelectAddr, begin"));
  EXPECT_TRUE(Logged(0, "SysNet::NetSelectAddr, Addr=127.0.0.1:0"));

  // Only finds out whether the system can create IPv6 sockets; without them this half is left out.
  int probe = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (probe >= 0) {
    ::close(probe);
    MV_ADDR r6{};
    r6.ip[3] = htonl(1);  // ::1
    r6.port = 9000;
    MV_ADDR l6{};
    ASSERT_EQ(net.NetSelectAddr(&l6, &r6), 1u);
    EXPECT_EQ(std::memcmp(l6.ip, r6.ip, sizeof(r6.ip)), 0);  // ::1, also when it is not configured
    EXPECT_EQ(l6.port, 0);
  }
}

TEST_F(SysNetTest, NetSelectAddrRefusesBadArguments) {
  MV_ADDR local{};
  const MV_ADDR none{};
  const MV_ADDR remote = V4("127.0.0.1", 1);
  EXPECT_EQ(net.NetSelectAddr(nullptr, &remote), 0u);
  EXPECT_EQ(net.NetSelectAddr(&local, nullptr), 0u);
  // An all-zero remote is refused like a null one, and here the log line for an invalid address is
  // checked as well.
  EXPECT_EQ(net.NetSelectAddr(&local, &none), 0u);
  EXPECT_TRUE(Logged(0, "SysNet::NetSelectAddr: Proxy address invalid."));
}

TEST(SysNet, ProcessWideObject) {
  IMVSysNet* a = mvSysNetGet();
  a->Release();  // the process-wide object outlives a caller's release
  EXPECT_EQ(mvSysNetGet(), a);
  char addr[8], user[8], pw[8];
  // This object has its own settings: the proxies set by the tests above went to the fixture's
  // object, so it still reports empty texts.
  EXPECT_EQ(a->GetProxy(0, addr, 8, user, 8, pw, 8), 1u);
  EXPECT_STREQ(addr, "");
  mvSysNetDestroy();
}

}  // namespace
