// The dynamic-DNS lookup with its real bound (4 s from the connect to the end of the answer).
#include <gtest/gtest.h>

#include <string>

#include "control/util/addAPI.h"
#include "control/util/debug_util.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/log_capture.h"

namespace {

TEST(ResolutionSlow, RealBoundEndsSilentAndHangingLookups) {
  brisca::test::LogCapture log;
  DebugInit();
  brisca::test::FakeHttpServer silent(brisca::test::FakeHttpAnswer{"", false});
  brisca::test::HangingListener hanging;
  brisca::ResolveSettings s;
  ASSERT_EQ(s.lookupTimeoutMs, 4000);
  s.resolver = [](const std::string&, std::string* ip) {
    *ip = "127.0.0.1";
    return true;
  };

  s.lookupPort = silent.port();
  brisca::SetResolveSettings(s);
  std::string ip;
  EXPECT_EQ(seekova_get_ip("cam1.ddns.test", &ip), 0);
  EXPECT_EQ(seekova_get_ip_at_add("cam1.ddns.test", &ip), 0);
  EXPECT_EQ(log.CountContaining("seekova_get_ip(): recv error, offset = 0, errno = 110", 100), 2);

  s.lookupPort = hanging.port();
  brisca::SetResolveSettings(s);
  EXPECT_EQ(seekova_get_ip_at_add("cam1.ddns.test", &ip), 0);
  EXPECT_TRUE(log.Contains("seekova_get_ip(): connect server failed, errno = 110"));

  brisca::SetResolveSettings(brisca::ResolveSettings{});
  DebugRelease();
}

}  // namespace
