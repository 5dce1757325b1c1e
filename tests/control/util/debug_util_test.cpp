#include "control/util/debug_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/util/debug_config.h"
#include "control/util/debug_scrub.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using brisca::test::ReadFile;
using brisca::test::ScopedEnv;
using brisca::test::TempDir;
using brisca::test::WriteFile;

namespace {

std::atomic<std::time_t> g_now{0};
std::time_t FakeClock() { return g_now.load(); }

std::time_t LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::string Stamp(std::time_t t, const void* obj) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d:%02d,this=0x%x,Tid=0x%X", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(reinterpret_cast<uintptr_t>(obj)),
                static_cast<unsigned>(gettid()));
  return buf;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A UDP log receiver on 127.0.0.1, port 0.
class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpReceiver() { close(fd_); }
  uint16_t port() const { return port_; }
  // Next datagram, waiting up to wait_ms for it.
  std::optional<std::string> Recv(int wait_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return std::nullopt;
    std::string buf(65536, '\0');
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

const std::time_t kStart = LocalTime(2016, 1, 14, 15, 2, 53);

class DebugLogTest : public ::testing::Test {
 protected:
  DebugLogTest()
      : c_("BRISCA_DRIVE_C", tmp_ / "c"), d_("BRISCA_DRIVE_D", tmp_ / "d"), e_("BRISCA_DRIVE_E", tmp_ / "e") {
    for (const char* drive : {"c", "d", "e"}) fs::create_directories(tmp_ / drive);
    g_now = kStart;
    DebugSetLogSettings({receiver_.port(), &FakeClock});
  }
  ~DebugLogTest() override { DebugSetLogSettings({}); }

  std::string Drive(char letter) const { return tmp_ / std::string(1, letter); }
  void Config(char drive, const std::string& text) { WriteFile(Drive(drive) + "/player_dbg.cfg", text); }
  // Log files directly in a drive folder.
  std::vector<std::string> LogFiles(char drive) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(Drive(drive)))
      if (entry.path().extension() == ".log") out.push_back(entry.path().filename().string());
    return out;
  }

  TempDir tmp_;
  ScopedEnv c_, d_, e_;
  UdpReceiver receiver_;
};

TEST(DebugParseKeys, Table) {
  const std::string longPath = "d:\\" + std::string(297, 'p');
  struct Case {
    std::string text;
    int file, network, level;
    std::string ip, folder;
    bool folderGiven;
    int showFileLine, showP2PLog;
  } cases[] = {
      {"", 0, 0, 0, "", "c:", false, 0, 0},
      {"file=1;network=0;debugfilepath=d:\\logs;", 1, 0, 0, "", "d:\\logs", true, 0, 0},
      {"network=1;monitor_ip=192.168.1.20;level=3;", 0, 1, 3, "192.168.1.20", "c:", false, 0, 0},
      {"showfileline=1;showp2plog=2;", 0, 0, 0, "", "c:", false, 1, 2},
      // A key without a ';' after it keeps the earlier value (level starts at 10).
      {"file=1;level=5", 1, 0, 10, "", "c:", false, 0, 0},
      {"file=1;network=1", 1, 0, 0, "", "c:", false, 0, 0},
      {"file=1;debugfilepath=d:\\logs", 1, 0, 0, "", "c:", false, 0, 0},
      {"file=1;monitor_ip=10.0.0.1", 1, 0, 0, "", "c:", false, 0, 0},
      // Values as atoi reads them; huge numbers are clamped, not overflowed.
      {"file= 7x;network=-2;level=99999999999;", 7, -2, INT_MAX, "", "c:", false, 0, 0},
      // Keys are case-sensitive and found anywhere in the text.
      {"File=1;\r\nxx network=1;", 0, 1, 0, "", "c:", false, 0, 0},
      // An address that is not dotted IPv4, or too long for its place, gives 127.0.0.1.
      {"monitor_ip=log.example.net;", 0, 0, 0, "", "c:", false, 0, 0},
      {"monitor_ip=" + std::string(40, '1') + ";", 0, 0, 0, "", "c:", false, 0, 0},
      {"monitor_ip=10.1.2.3" + std::string(40, ' ') + ";", 0, 0, 0, "", "c:", false, 0, 0},
      {"debugfilepath=" + longPath + ";", 0, 0, 0, "", longPath.substr(0, 255), true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DebugConfig cfg = DebugParseKeys(c.text);
    EXPECT_EQ(cfg.file, c.file);
    EXPECT_EQ(cfg.network, c.network);
    EXPECT_EQ(cfg.level, c.level);
    EXPECT_EQ(cfg.monitorIp, c.ip);
    EXPECT_EQ(cfg.folder, c.folder);
    EXPECT_EQ(cfg.folderGiven, c.folderGiven);
    EXPECT_EQ(cfg.showFileLine, c.showFileLine);
    EXPECT_EQ(cfg.showP2PLog, c.showP2PLog);
  }
}

TEST_F(DebugLogTest, FolderRules) {
  ScopedEnv q("BRISCA_DRIVE_Q", tmp_ / "no-such-drive");
  fs::create_directories(Drive('d') + "/logs");
  const std::string longName = std::string(252, 'a');
  struct Case {
    std::string value, folder;
  } cases[] = {
      {"d:\\logs", "d:\\logs"},
      {"d:\\fresh", "d:\\fresh"},          // one level is created
      {"d:\\no\\deeper", "c:"},            // two levels are not
      {"q:\\logs", "c:"},                  // free space of q:\ unreadable
      {"d:", "d:"},
      {"", "c:"},
      {"d:\\" + longName, "d:\\" + longName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(DebugCheckFolder(c.value), c.folder);
  }
  EXPECT_TRUE(fs::is_directory(Drive('d') + "/fresh"));

  // A value too long for its place is cut to 255 characters, then checked.
  const DebugConfig cfg = DebugParseConfig("file=1;debugfilepath=d:\\" + longName + "tail;");
  EXPECT_EQ(cfg.folder, "d:\\" + longName);
}

TEST_F(DebugLogTest, ConfigFileSearch) {
  struct Case {
    const char* name;
    std::string c, d, e;  // empty: no file on that drive
    char logDrive;        // 0: nothing is written
  } cases[] = {
      {"none found", "", "", "", 0},
      {"outputs off", "file=0;network=0;", "", "", 0},
      {"only on d", "", "file=1;debugfilepath=e:;", "", 'e'},
      {"only on e", "", "", "file=1;debugfilepath=d:;", 'd'},
      {"c wins over d", "file=1;debugfilepath=c:;", "file=1;debugfilepath=d:;", "", 'c'},
      {"default folder", "", "", "file=1;", 'c'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (char drive : {'c', 'd', 'e'}) fs::remove(Drive(drive) + "/player_dbg.cfg");
    if (!c.c.empty()) Config('c', c.c);
    if (!c.d.empty()) Config('d', c.d);
    if (!c.e.empty()) Config('e', c.e);

    ASSERT_EQ(DebugInit(), 0);
    const int rc = BSC_LOG(this, "probe %d", 1);
    ASSERT_EQ(DebugRelease(), 0);

    EXPECT_EQ(rc, c.logDrive ? 0 : -1);
    for (char drive : {'c', 'd', 'e'}) {
      const auto files = LogFiles(drive);
      if (drive == c.logDrive) {
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0], "BSC_20160114_150253_0.log");
        EXPECT_EQ(Count(ReadFile(Drive(drive) + "/" + files[0]), "probe 1"), 1u);
        fs::remove(Drive(drive) + "/" + files[0]);
      } else {
        EXPECT_TRUE(files.empty()) << drive;
      }
    }
    EXPECT_FALSE(receiver_.Recv(0).has_value());
  }
}

// A configuration another user could have planted is not read: no folder is made where
// it points and nothing is written; a trusted file on a later drive still counts.
TEST_F(DebugLogTest, PlantedConfigIsRefused) {
  if (!brisca::test::CanPlantFiles()) GTEST_SKIP() << "planting files owned by nobody needs root";
  const std::string cfg = Drive('c') + "/player_dbg.cfg";
  struct Case {
    const char* name;
    int (*plant)(const std::string& cfg, const std::string& folder);
    bool trustedOnD;
  } cases[] = {
      {"owned by nobody", [](const std::string& f, const std::string&) { return brisca::test::GiveToNobody(f) ? 0 : -1; }},
      {"group-writable", [](const std::string& f, const std::string&) { return ::chmod(f.c_str(), 0664); }},
      {"world-writable", [](const std::string& f, const std::string&) { return ::chmod(f.c_str(), 0646); }},
      {"drive folder of nobody",
       [](const std::string&, const std::string& d) { return brisca::test::GiveToNobody(d) ? 0 : -1; }},
      {"owned by nobody, trusted on d",
       [](const std::string& f, const std::string&) { return brisca::test::GiveToNobody(f) ? 0 : -1; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Drive('c'));
    fs::create_directories(Drive('c'));
    fs::remove(Drive('d') + "/player_dbg.cfg");
    Config('c', "file=1;network=1;debugfilepath=c:\\planted;");
    if (c.trustedOnD) Config('d', "file=1;debugfilepath=d:;");
    ASSERT_EQ(c.plant(cfg, Drive('c')), 0);

    ASSERT_EQ(DebugInit(), 0);
    const int rc = BSC_LOG(this, "probe %d", 1);
    ASSERT_EQ(DebugRelease(), 0);

    EXPECT_FALSE(fs::exists(Drive('c') + "/planted"));
    EXPECT_TRUE(LogFiles('c').empty());
    EXPECT_FALSE(receiver_.Recv(0).has_value());
    EXPECT_EQ(rc, c.trustedOnD ? 0 : -1);
    EXPECT_EQ(LogFiles('d').size(), c.trustedOnD ? 1u : 0u);
    for (const auto& f : LogFiles('d')) fs::remove(Drive('d') + "/" + f);
  }
}

TEST_F(DebugLogTest, LineFormats) {
  const void* obj = reinterpret_cast<const void*>(uintptr_t{0x12345678abcdULL});
  struct Case {
    std::string cfg;
    std::string expected;
  } cases[] = {
      {"file=1;network=1;", "BSC:" + Stamp(kStart, obj) + ",hello 42\r\n"},
      // eleven '-' between the text and fun=
      {"file=1;network=1;showfileline=1;",
       "BSC:hello 42-----------fun=Fn,file:src.cpp,line:17," + Stamp(kStart, obj) + "\r\n"},
      // not a dotted address: sent to 127.0.0.1
      {"file=1;network=1;monitor_ip=no.such.host;", "BSC:" + Stamp(kStart, obj) + ",hello 42\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg);
    Config('c', c.cfg);
    ASSERT_EQ(DebugInit(), 0);
    const auto build = receiver_.Recv();
    ASSERT_TRUE(build.has_value());
    EXPECT_NE(build->find("BSC Build "), std::string::npos);

    EXPECT_EQ(DebugLog("Fn", "src.cpp", 17, 0, obj, "hello %d", 42), 0);
    const auto datagram = receiver_.Recv();
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(*datagram, c.expected);
    const std::string path = Drive('c') + "/BSC_20160114_150253_0.log";
    EXPECT_EQ(ReadFile(path), *build + c.expected);  // the datagram is the file line

    ASSERT_EQ(DebugRelease(), 0);
    fs::remove(path);
    while (receiver_.Recv(0)) {
    }
  }
}

TEST_F(DebugLogTest, MonitorPortFromEnvironment) {
  DebugSetLogSettings({0, &FakeClock});
  ScopedEnv port("BRISCA_LOG_MONITOR_PORT", std::to_string(receiver_.port()));
  Config('c', "network=1;");
  ASSERT_EQ(DebugInit(), 0);
  const auto build = receiver_.Recv();
  DebugRelease();
  ASSERT_TRUE(build.has_value());
  EXPECT_NE(build->find("BSC Build "), std::string::npos);
}

TEST_F(DebugLogTest, RotatesAfter20000Lines) {
  Config('c', "file=1;");
  ASSERT_EQ(DebugInit(), 0);  // its Build line is the first of file 0
  for (int i = 2; i <= 40002; ++i) ASSERT_EQ(BSC_LOG(nullptr, "n=%d", i), 0);
  DebugRelease();

  const std::string base = Drive('c') + "/BSC_20160114_150253_";
  const std::string f0 = ReadFile(base + "0.log"), f1 = ReadFile(base + "1.log"), f2 = ReadFile(base + "2.log");
  EXPECT_EQ(Count(f0, "BSC:"), 20000u);
  EXPECT_EQ(Count(f1, "BSC:"), 20001u);
  EXPECT_NE(f1.find(",n=20001\r\n"), std::string::npos);
  EXPECT_EQ(f1.find(",n=20001\r\n"), f1.find(",n="));  // opened by the 20001st line
  // file 2 holds the last line and the release line
  EXPECT_EQ(Count(f2, "BSC:"), 2u);
  EXPECT_NE(f2.find(",n=40002\r\n"), std::string::npos);
  EXPECT_EQ(LogFiles('c').size(), 3u);
}

TEST_F(DebugLogTest, NewDayStartsAtIndexZero) {
  g_now = LocalTime(2016, 1, 14, 23, 59, 58);
  Config('c', "file=1;");
  ASSERT_EQ(DebugInit(), 0);
  for (int i = 2; i <= 20001; ++i) BSC_LOG(nullptr, "n=%d", i);  // the last one opens index 1
  g_now = LocalTime(2016, 1, 15, 0, 0, 1);
  BSC_LOG(nullptr, "next day");
  DebugRelease();

  const std::string dir = Drive('c') + "/";
  EXPECT_EQ(Count(ReadFile(dir + "BSC_20160114_235958_1.log"), "BSC:"), 1u);
  const std::string day2 = ReadFile(dir + "BSC_20160115_235958_0.log");
  EXPECT_EQ(Count(day2, "BSC:"), 2u);
  EXPECT_EQ(day2.find("BSC:01-15 00:00:01,"), 0u);
  EXPECT_NE(day2.find(",next day\r\n"), std::string::npos);
  EXPECT_EQ(LogFiles('c').size(), 3u);
}

TEST_F(DebugLogTest, InitCountLines) {
  Config('c', "file=1;");
  ASSERT_EQ(DebugInit(), 0);
  ASSERT_EQ(DebugInit(), 0);  // a second control
  EXPECT_EQ(DebugRelease(), 0);
  EXPECT_EQ(BSC_LOG(nullptr, "still on"), 0);
  EXPECT_EQ(DebugRelease(), 0);
  EXPECT_EQ(BSC_LOG(nullptr, "after the last release"), -1);

  const std::string path = Drive('c') + "/BSC_20160114_150253_0.log";
  const std::string text = ReadFile(path);
  EXPECT_EQ(Count(text, "BSC Build "), 1u);
  EXPECT_EQ(Count(text, ",DebugInit() count=2!\r\n"), 1u);
  EXPECT_NE(text.find(",still on\r\n"), std::string::npos);
  const size_t release = text.rfind("BSC:");
  EXPECT_EQ(text.find(",DebugRelease BSC ", release), text.find(',', text.find("Tid=", release)));
  EXPECT_TRUE(EndsWith(text, "\n\r\n"));
  EXPECT_EQ(text.find("after the last release"), std::string::npos);

  // An extra release leaves the count at 0: the next start loads the configuration again.
  EXPECT_EQ(DebugRelease(), 0);
  ASSERT_EQ(DebugInit(), 0);
  EXPECT_EQ(BSC_LOG(nullptr, "restarted"), 0);
  DebugRelease();
  const std::string again = ReadFile(path);
  EXPECT_EQ(Count(again, "BSC Build "), 2u);
  EXPECT_EQ(Count(again, "DebugInit() count="), 1u);
  EXPECT_NE(again.find(",restarted\r\n"), std::string::npos);
}

TEST(DebugScrubCredentials, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"url=rtsp://admin:12345@192.168.1.10:554/ch1", "url=rtsp://192.168.1.10:554/ch1"},
      {"vnl://u:p@h", "vnl://h"},
      {"rtsp://a:b@", "rtsp://"},
      {"rtsp://admin:@host/x", "rtsp://host/x"},
      {"rtsp://admin:p@ss@host/x", "rtsp://host/x"},        // the last '@' ends the user part
      {"a rtsp://x:y@h1/ b,http://c:d@h2 c", "a rtsp://h1/ b,http://h2 c"},
      {"rtsp://user@host/x", "rtsp://host/x"},               // no password: the user goes too
      {"rtsp://host:554/path@x:y", "rtsp://x:y"},            // more rather than less
      {"url=rtsp://admin:Sl4sh/Secret@h/x", "url=rtsp://h/x"},
      {"rtsp://a:At@Secret@h/x y@z", "rtsp://h/x y@z"},      // a blank ends the URL
      {"rtsp://a:q?x#y%zz@h", "rtsp://h"},
      {"\"rtsp://a:b@h/x\" user=bob@corp", "\"rtsp://h/x\" user=bob@corp"},
      {"rtsp://a:b@h\trtsp://c:d@i", "rtsp://h\trtsp://i"},
      {"no url: here @ all", "no url: here @ all"},
      {"://", "://"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    text.resize(DebugScrubCredentials(text.data(), text.size()));
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST_F(DebugLogTest, NoPasswordReachesTheLog) {
  Config('c', "file=1;network=1;");
  ASSERT_EQ(DebugInit(), 0);
  BSC_LOG(this, "AddEx url=%s", "rtsp://admin:s3cret@10.0.0.1:554/live");
  // A text longer than a line, cut inside the credential.
  // The text's cut at 10239 bytes falls among the k's; once scrubbed, the line fits.
  const std::string pad(10165, 'x');
  BSC_LOG(this, "%s rtsp://admin:s3cret%s@10.0.0.2/", pad.c_str(), std::string(64, 'k').c_str());
  DebugRelease();

  const std::string text = ReadFile(Drive('c') + "/BSC_20160114_150253_0.log");
  EXPECT_NE(text.find(",AddEx url=rtsp://10.0.0.1:554/live\r\n"), std::string::npos);
  EXPECT_NE(text.find(" rtsp://10.0.0.2/"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("admin"), std::string::npos);
  std::string all;
  while (auto d = receiver_.Recv(0)) all += *d;
  EXPECT_EQ(all.find("s3cret"), std::string::npos);
}

// BRISCA_LOG_STDERR=1 writes every line to stderr too, scrubbed, without a configuration file.
TEST_F(DebugLogTest, StderrWithTheEnvironmentSwitch) {
  for (const char* value : {"1", "0", ""}) {
    SCOPED_TRACE(value);
    ScopedEnv on("BRISCA_LOG_STDERR", value);
    testing::internal::CaptureStderr();
    ASSERT_EQ(DebugInit(), 0);
    const int result = BSC_LOG(this, "DESCRIBE of %s\n", "rtsp://admin:s3cret@10.0.0.1/live");
    DebugRelease();
    BSC_LOG(this, "after the release");
    const std::string err = testing::internal::GetCapturedStderr();
    if (std::string(value) == "1") {
      EXPECT_EQ(result, 0);
      EXPECT_NE(err.find("BSC:" + Stamp(kStart, this) + ",DESCRIBE of rtsp://10.0.0.1/live\n"), std::string::npos)
          << err;
      EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
      EXPECT_EQ(err.find('\r'), std::string::npos) << err;
      EXPECT_EQ(err.find("after the release"), std::string::npos) << err;
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(err, "");
    }
  }
  EXPECT_TRUE(LogFiles('c').empty());
}

TEST_F(DebugLogTest, LongTextIsCut) {
  Config('c', "file=1;");
  ASSERT_EQ(DebugInit(), 0);
  EXPECT_EQ(BSC_LOG(nullptr, "%s", std::string(20000, 'z').c_str()), 0);
  DebugRelease();
  const std::string text = ReadFile(Drive('c') + "/BSC_20160114_150253_0.log");
  const size_t start = text.find("BSC:", text.find("BSC Build"));
  const size_t end = text.find("BSC:", start + 1);
  EXPECT_EQ(end - start, 10239u);  // the cut line keeps its line end
  EXPECT_EQ(text.substr(end - 3, 3), "z\r\n");
}

TEST_F(DebugLogTest, ConcurrentStartAndStop) {
  Config('c', "file=1;");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) BSC_LOG(nullptr, "writer");
  });
  auto control = [] {
    for (int i = 0; i < 300; ++i) {
      DebugInit();
      BSC_LOG(nullptr, "control %d", i);
      DebugRelease();
    }
  };
  std::thread a(control), b(control);
  a.join();
  b.join();
  stop = true;
  writer.join();

  EXPECT_EQ(BSC_LOG(nullptr, "all released"), -1);
  ASSERT_EQ(DebugInit(), 0);  // the count is back at 0: this start loads again
  EXPECT_EQ(BSC_LOG(nullptr, "last"), 0);
  DebugRelease();

  EXPECT_NE(ReadFile(Drive('c') + "/BSC_20160114_150253_0.log").find(",last\r\n"), std::string::npos);
  for (const std::string& name : LogFiles('c')) {
    const std::string text = ReadFile(Drive('c') + "/" + name);
    EXPECT_EQ(text.find("all released"), std::string::npos);
    // No torn lines: every line starts at the start of the file or after a line end.
    for (size_t at = text.find("BSC:"); at != std::string::npos; at = text.find("BSC:", at + 1))
      ASSERT_TRUE(at == 0 || text[at - 1] == '\n') << name << " " << at;
  }
}

}  // namespace
