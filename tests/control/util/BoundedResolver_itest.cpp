// The control's name look-ups against a name server on loopback: one that answers late, one
// that never answers, and a stop that ends a look-up.
#include "control/util/BoundedResolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "control/util/resolve_settings.h"
#include "tests/support/fake_name_server.h"

namespace {

using brisca::test::FakeNameServer;
using brisca::test::FakeNameServerScript;

brisca::ResolveSettings Pointing(const FakeNameServer& server) {
  brisca::ResolveSettings s;
  s.nameServers = server.Servers();
  return s;
}

TEST(BoundedResolver, AnswersAfterTwoSecondsComeThrough) {
  FakeNameServerScript script;
  script.delayMs = 2000;
  script.hosts["cam.test"] = "10.9.8.7";
  FakeNameServer server(script);
  std::string ip;
  EXPECT_TRUE(brisca::ResolveFirstIpv4(Pointing(server), "cam.test", &ip));
  EXPECT_EQ(ip, "10.9.8.7");
  ASSERT_FALSE(server.Queried().empty());
  EXPECT_EQ(server.Queried().front(), "cam.test");
}

TEST(BoundedResolver, UnknownNamesAndAddresses) {
  FakeNameServerScript script;
  script.hosts["a.test"] = "10.0.0.1";
  FakeNameServer server(script);
  std::string ip = "x";
  EXPECT_FALSE(brisca::ResolveFirstIpv4(Pointing(server), "nobody.test", &ip));
  EXPECT_EQ(ip, "");
  EXPECT_TRUE(brisca::ResolveFirstIpv4(Pointing(server), "192.168.7.9", &ip));
  EXPECT_EQ(ip, "192.168.7.9");
  EXPECT_FALSE(brisca::ResolveFirstIpv4(Pointing(server), "", &ip));
  const std::vector<std::string> asked = server.Queried();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "192.168.7.9"), 0);
}

TEST(BoundedResolver, ASilentServerEndsAtTheBoundOrAtTheStop) {
  FakeNameServerScript script;
  script.silent = true;
  FakeNameServer server(script);
  std::string ip;
  // Without a stop the bound ends it (the test would hang without one).
  EXPECT_FALSE(brisca::ResolveFirstIpv4(Pointing(server), "cam.test", &ip));
  EXPECT_FALSE(server.Queried().empty());

  // A stop raised once the query is out ends it long before the bound.
  brisca::ResolveSettings s = Pointing(server);
  s.nameLookupBoundMs = 600000;
  const size_t before = server.Queried().size();
  std::atomic<int> asked{0};
  EXPECT_FALSE(brisca::ResolveFirstIpv4(s, "other.test", &ip, [&] {
    ++asked;
    return server.Queried().size() > before;
  }));
  EXPECT_GT(asked.load(), 0);
}

}  // namespace
