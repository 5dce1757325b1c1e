#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "control/util/addAPI.h"
#include "control/util/debug_util.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/log_capture.h"

namespace {

using brisca::Bstr;
using brisca::test::FakeHttpAnswer;
using brisca::test::FakeHttpServer;

const char kNormalAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head></head><body> 10.1.2.3:8000 </body></html>";

// Names the fake DNS knows; every name asked is recorded.
class FakeDns {
 public:
  void Add(const std::string& name, const std::string& ip) {
    std::lock_guard<std::mutex> g(lock_);
    names_[name] = ip;
  }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> g(lock_);
    return asked_;
  }
  brisca::HostResolver Resolver() {
    return [this](const std::string& name, std::string* ip) {
      std::lock_guard<std::mutex> g(lock_);
      asked_.push_back(name);
      auto it = names_.find(name);
      if (it == names_.end()) return false;
      *ip = it->second;
      return true;
    };
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::string> names_;
  std::vector<std::string> asked_;
};

class Resolution : public ::testing::Test {
 protected:
  Resolution() : server_(FakeHttpAnswer{kNormalAnswer, true}) {
    DebugInit();
    dns_.Add("www.ddns.test", "127.0.0.1");
    dns_.Add("www.2.3", "127.0.0.1");
    dns_.Add("nvr.example.test", "10.9.9.9");
    dns_.Add("cam.dyn.test", "10.7.7.7");
    dns_.Add("www.dyn.test", "127.0.0.1");
    brisca::ResolveSettings s;
    s.vendorDomain = "ddns.test";
    s.publicDomains = {"dyn.test", "dns2.test"};
    s.lookupPort = server_.port();
    s.lookupTimeoutMs = 3000;
    s.addTimePauseMs = 1;
    s.resolver = dns_.Resolver();
    brisca::SetResolveSettings(s);
  }
  ~Resolution() override {
    brisca::SetResolveSettings(brisca::ResolveSettings{});
    DebugRelease();
  }
  void Shrink(int32_t timeoutMs, uint16_t port) {
    brisca::ResolveSettings s = brisca::GetResolveSettings();
    s.lookupTimeoutMs = timeoutMs;
    s.lookupPort = port;
    brisca::SetResolveSettings(s);
  }

  // True once one more line than `before` contains text.
  bool LoggedAgain(const std::string& text, int before) {
    for (int i = 0; i < 50; ++i)
      if (log_.CountContaining(text, 10) > before) return true;
    return false;
  }

  brisca::test::LogCapture log_;
  FakeDns dns_;
  FakeHttpServer server_;
};

using LookupFn = int32_t (*)(const char*, std::string*, const void*);
int32_t StreamLookup(const char* d, std::string* ip, const void* o) { return seekova_get_ip(d, ip, o); }
const struct {
  const char* name;
  LookupFn fn;
} kVariants[] = {{"stream thread", StreamLookup}, {"add time", seekova_get_ip_at_add}};

TEST_F(Resolution, LookupSendsTheRequestBytesExactly) {
  for (const auto& v : kVariants) {
    SCOPED_TRACE(v.name);
    std::string ip;
    EXPECT_EQ(v.fn("cam1.ddns.test", &ip, nullptr), 1);
    EXPECT_EQ(ip, "10.1.2.3");
  }
  const std::string golden =
      "GET /MonitorServer/equipment.do?method=serchSeekovaDomainName&domainName=cam1.ddns.test HTTP/1.1\r\n"
      "Accept: */*\r\n"
      "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.2; SV1; .NET CLR 1.1.4322; .NET CLR 2.0.50727; "
      "MAXTHON 2.0)\r\n"
      "Accept-Language: zh-CN\r\n"
      "Host: 127.0.0.1\r\n"
      "\r\n";
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], golden);
  EXPECT_EQ(requests[1], golden);
  EXPECT_TRUE(log_.Contains("seekova_get_ip(): domain: www.ddns.test"));
  EXPECT_TRUE(log_.Contains("seekova_get_ip(): connect server: 127.0.0.1 ok"));
  EXPECT_TRUE(log_.Contains("seekova_get_ip(): ip_port_str: [10.1.2.3:8000]"));
}

TEST_F(Resolution, NameStaysOneQueryValue) {
  std::string ip;
  EXPECT_EQ(seekova_get_ip("a&b=c d.ddns.test", &ip), 1);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("GET /MonitorServer/equipment.do?method=serchSeekovaDomainName&domainName="
                              "a%26b%3Dc%20d.ddns.test HTTP/1.1\r\n",
                              0),
            0u);
}

TEST_F(Resolution, LookupAnswers) {
  const std::string big = "HTTP/1.1 200 OK\r\n\r\n<html>" + std::string(9000, 'x') + "<body>10.1.2.3:80</body></html>";
  const struct {
    const char* name;
    FakeHttpAnswer answer;
    int32_t result;
    const char* logText;
  } cases[] = {
      {"normal", {kNormalAnswer, true}, 1, "got response 1, len = "},
      {"not registered", {"HTTP/1.1 200 OK\r\n\r\n<html><body>no:cam1</body></html>", true}, 0, ", no: found"},
      {"no port", {"HTTP/1.1 200 OK\r\n\r\n<html><body>10.1.2.3</body></html>", true}, 0, "ip_port_str: [10.1.2.3]"},
      {"upper-case tags",
       {"HTTP/1.1 200 OK\r\n\r\n<HTML><BODY>10.1.2.3:80</BODY></HTML>", true},
       1,
       "ip_port_str: [10.1.2.3:80]"},
      {"no </body>, then close", {"HTTP/1.1 200 OK\r\n\r\n<html><body>10.1.2.3:80", true}, 0, "recv error, offset = "},
      {"no </body> but </html>", {"HTTP/1.1 200 OK\r\n\r\n<html><body>10.1.2.3:80</html>", false}, 0, "got response 1"},
      {"keep-alive without </html>",
       {"HTTP/1.1 200 OK\r\n\r\n<html><body>10.1.2.3:80</body>", false},
       1,
       "ip_port_str"},
      {"over 8 KiB", {big, false}, 0, "got response 1, len = 8191 1: "},
      {"closed at once", {"", true}, 0, "recv error, offset = 0, errno = 0"},
  };
  for (const auto& c : cases) {
    server_.SetAnswer(c.answer);
    for (const auto& v : kVariants) {
      SCOPED_TRACE(std::string(c.name) + ", " + v.name);
      const int before = log_.CountContaining(c.logText, 0);
      std::string ip = "unset";
      EXPECT_EQ(v.fn("cam1.ddns.test", &ip, nullptr), c.result);
      EXPECT_EQ(ip, c.result ? "10.1.2.3" : "");
      EXPECT_TRUE(LoggedAgain(c.logText, before));
    }
  }
}

TEST_F(Resolution, SilentServerAndHangingConnectEndAtTheBound) {
  server_.SetAnswer({"", false});
  brisca::test::HangingListener hanging;
  for (const auto& v : kVariants) {
    SCOPED_TRACE(v.name);
    std::string ip;
    Shrink(300, server_.port());
    EXPECT_EQ(v.fn("cam1.ddns.test", &ip, nullptr), 0);
    EXPECT_TRUE(log_.Contains("seekova_get_ip(): recv error, offset = 0, errno = 110"));
    Shrink(300, hanging.port());
    EXPECT_EQ(v.fn("cam1.ddns.test", &ip, nullptr), 0);
    EXPECT_TRUE(log_.Contains("seekova_get_ip(): connect server failed, errno = 110"));
  }
}

TEST_F(Resolution, StopEndsTheStreamThreadLookup) {
  server_.SetAnswer({"", false});
  Shrink(600000, server_.port());
  std::atomic<int> asked{0};
  std::string ip;
  // The check passes the connect, then asks the lookup to stop while it waits for the answer.
  EXPECT_EQ(seekova_get_ip("cam1.ddns.test", &ip, nullptr, [&] { return ++asked > 2; }), 0);
  EXPECT_TRUE(log_.Contains("seekova_get_ip(): recv error, offset = 0, errno = 4"));
}

TEST_F(Resolution, LookupFailsBeforeConnecting) {
  std::string ip;
  EXPECT_EQ(seekova_get_ip("nodot", &ip), 0);
  EXPECT_TRUE(log_.Contains("seekova_get_ip(): can not parse server address of domain: nodot"));
  EXPECT_EQ(seekova_get_ip_at_add("cam.unknown.test", &ip), 0);
  EXPECT_TRUE(log_.Contains("seekova_get_ip(): resolve domain www.unknown.test failed"));
  dns_.Add("www.empty.test", "");
  EXPECT_EQ(seekova_get_ip("cam.empty.test", &ip), 0);
  EXPECT_TRUE(log_.Contains("seekova_get_ip(): the address of host: www.empty.test is NULL"));
  EXPECT_TRUE(server_.Requests().empty());
}

struct UrlCase {
  std::string url;
  std::string want;
  const char* logText;
};

void CheckUrls(BSTR (*fn)(BSTR), const std::vector<UrlCase>& cases, brisca::test::LogCapture& log) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Bstr in(c.url);
    const Bstr out = Bstr::Attach(fn(in.get()));
    ASSERT_NE(out.get(), nullptr);
    EXPECT_NE(out.get(), in.get());
    EXPECT_EQ(out.utf8(), c.want);
    EXPECT_TRUE(log.Contains(c.logText));
  }
}

TEST_F(Resolution, AddTimeUrls) {
  const std::string longUrl = "rtsp://cam1.ddns.test/" + std::string(234, 'a');
  ASSERT_EQ(longUrl.size(), 256u);
  CheckUrls([](BSTR u) { return GetUrlWithIpAtAdd(u); },
            {
                {"rtsp://192.168.1.20:554/live", "rtsp://192.168.1.20:554/live",
                 "GetUrlWithIp(): domain 192.168.1.20 is ip address, don't need to resolve!"},
                {"rtsp://1.2.3/x", "rtsp://1.2.3/x", "GetUrlWithIp(): domain 1.2.3 is ip address"},
                {"rtsp://cam1.ddns.test:554/live", "rtsp://10.1.2.3:554/live",
                 "GetUrlWithIp(): resolve seekova domain cam1.ddns.test got ip 10.1.2.3"},
                {"RTSP://cam1.ddns.test/live/ch1", "RTSP://10.1.2.3/live/ch1", "got ip 10.1.2.3"},
                {"vnl://nvr.example.test:555/x", "vnl://10.9.9.9:555/x",
                 "GetIpAddressFromDomain(): resolve domain nvr.example.test got ip 10.9.9.9"},
                // A user part left in the URL is no part of the host that is looked up.
                {"rtsp://admin@nvr.example.test:554/x", "rtsp://admin@10.9.9.9:554/x",
                 "GetIpAddressFromDomain(): resolve domain nvr.example.test got ip 10.9.9.9"},
                {"rtsp://cam.unknown.test/x", "rtsp://cam.unknown.test/x",
                 "GetIpAddressFromDomain(): resolve domain cam.unknown.test failed"},
                {"rtsp://cam1.ddns.test", "rtsp://cam1.ddns.test", "GetUrlWithIp(): domainEnd not found!"},
                {"rtsp://cam1.ddns.test\\live", "rtsp://cam1.ddns.test\\live", "GetUrlWithIp(): domainEnd not found!"},
                {"p2p://ABC123/1", "p2p://ABC123/1", "GetUrlWithIp(): domainStart not found!"},
                {"", "", "GetUrlWithIp(): domainStart not found!"},
                {longUrl, longUrl, "GetUrlWithIp(): ConvertBSTRToString() failed!"},
            },
            log_);
}

TEST_F(Resolution, StreamThreadUrls) {
  const std::string longUrl = "rtsp://cam1.ddns.test/" + std::string(489, 'a');
  ASSERT_EQ(longUrl.size(), 511u);
  CheckUrls([](BSTR u) { return GetUrlWithIp(u); },
            {
                {"rtsp://192.168.1.20:554/live", "rtsp://192.168.1.20:554/live",
                 "GetUrlWithIp(): domain 192.168.1.20 is ip address, don't need to resolve!"},
                {"rtsp://1.2.3/x", "rtsp://10.1.2.3/x", "GetUrlWithIp(): resolve seekova domain 1.2.3 got ip 10.1.2.3"},
                {"rtsp://cam.dyn.test:554/a", "rtsp://10.7.7.7:554/a",
                 "GetUrlWithIp(): resolve domain cam.dyn.test got ip 10.7.7.7"},
                {"rtsp://a:At@Secret@cam.dyn.test/a", "rtsp://a:At@Secret@10.7.7.7/a", "got ip 10.7.7.7"},
                {"rtsp://gone.dns2.test/a", "rtsp://gone.dns2.test/a",
                 "GetUrlWithIp(): resolve domain gone.dns2.test failed"},
                {"rtsp://cam1.ddns.test:554/x", "rtsp://10.1.2.3:554/x",
                 "GetUrlWithIp(): resolve seekova domain cam1.ddns.test got ip 10.1.2.3"},
                {"vnl://cam1.ddns.test\\live", "vnl://10.1.2.3\\live", "got ip 10.1.2.3"},
                {"rtsp://nvr.example.test/x", "rtsp://nvr.example.test/x",
                 "GetUrlWithIp(): resolve seekova domain nvr.example.test failed"},
                {"rtsp://nodot:554/", "rtsp://nodot:554/", "can not parse server address of domain: nodot"},
                {"rtsp://cam1.ddns.test", "rtsp://cam1.ddns.test", "GetUrlWithIp(): domainEnd not found!"},
                {"p2p://ABC123/1", "p2p://ABC123/1", "GetUrlWithIp(): domainStart not found!"},
                {longUrl, longUrl, "GetUrlWithIp(): ConvertBSTRToString() failed,url length=511!"},
            },
            log_);
  // "1.2.3" has two dots: it went to the lookup server of its own name.
  const auto asked = dns_.Asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "www.2.3"), asked.end());
}

TEST_F(Resolution, EmptyDomainSettingsMatchNoHost) {
  brisca::ResolveSettings s = brisca::GetResolveSettings();
  s.vendorDomain.clear();
  s.publicDomains = {"", ""};
  brisca::SetResolveSettings(s);
  const Bstr add = Bstr::Attach(GetUrlWithIpAtAdd(Bstr("rtsp://cam1.ddns.test/x").get()));
  EXPECT_EQ(add.utf8(), "rtsp://cam1.ddns.test/x");
  EXPECT_TRUE(log_.Contains("GetIpAddressFromDomain(): resolve domain cam1.ddns.test failed"));
  const Bstr stream = Bstr::Attach(GetUrlWithIp(Bstr("rtsp://cam.dyn.test/x").get()));
  EXPECT_EQ(stream.utf8(), "rtsp://10.1.2.3/x");  // through the lookup server of dyn.test
  EXPECT_TRUE(server_.Requests().size() == 1u);
}

TEST_F(Resolution, SystemResolverGivesTheFirstIpv4Address) {
  brisca::SetResolveSettings(brisca::ResolveSettings{});
  std::string ip;
  EXPECT_EQ(GetIpAddressFromDomain("localhost", &ip), 1);
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(GetIpAddressFromDomain("127.0.0.1", &ip), 1);
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(GetIpAddressFromDomain("", &ip), 0);
  EXPECT_EQ(ip, "");
  EXPECT_TRUE(log_.Contains("GetIpAddressFromDomain(): resolve domain localhost got ip 127.0.0.1"));
}

}  // namespace
