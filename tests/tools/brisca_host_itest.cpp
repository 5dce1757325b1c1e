// brisca-host as a user runs it: pulling from the test camera until interrupted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_camera.h"

#ifndef BRISCA_HOST_PATH
#error "BRISCA_HOST_PATH must name brisca-host"
#endif

namespace {

using brisca::test::TestCamera;
using Clock = std::chrono::steady_clock;

// The host tool as a child with its stdout on a pipe.
class Host : public brisca::test::ChildProcess {
 public:
  explicit Host(std::vector<std::string> args, const std::string& stderrPath = {})
      : ChildProcess(WithModule(std::move(args)), stderrPath) {}

 private:
  static std::vector<std::string> WithModule(std::vector<std::string> args) {
    args.insert(args.begin(), {BRISCA_HOST_PATH, "--module", BRISCA_MODULE_PATH});
    return args;
  }
};

int Count(const std::string& text, const std::regex& re) {
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

TEST(BriscaHost, PullsEveryStreamUntilInterruptedAndSumsUp) {
  if (TestCamera::BinaryPath().empty()) GTEST_SKIP() << "brisca-test-camera not built";
  brisca::test::TempDir dir;
  ASSERT_TRUE(TestCamera::MakeClip(dir / "clip.mp4", 10));
  TestCamera cam({"--file", dir / "clip.mp4"});
  Host host({"--seconds", "0", cam.Url("/file"), cam.Url("/file")});

  // Three seconds of stats in which both streams deliver video at about the stream's rate (25 fps).
  const std::regex busy(R"(stats stream=\d+ video_fps=(2[0-9]|3[0-9]) )");
  ASSERT_TRUE(host.ReadUntil([&](const std::string& o) { return Count(o, busy) >= 6; }, 60000)) << host.out();
  host.Interrupt();
  const std::regex summaryLine("summary [^\n]*\n");
  ASSERT_TRUE(host.ReadUntil([&](const std::string& o) { return Count(o, summaryLine) == 2; }, 20000)) << host.out();
  EXPECT_EQ(host.Wait(20000), 0);
  const std::regex summary(R"(summary stream=\d+ video_frames=(\d+) key_frames=(\d+))");
  for (auto it = std::sregex_iterator(host.out().begin(), host.out().end(), summary); it != std::sregex_iterator();
       ++it) {
    EXPECT_GE(std::stoi((*it)[1]), 60) << it->str();
    EXPECT_GE(std::stoi((*it)[2]), 1) << it->str();
  }
}

// Status 0 only when every URL was added, delivered frames and --save wrote them all.
TEST(BriscaHost, ExitsWith1WhenAUrlIsRefusedOrSavingFails) {
  if (TestCamera::BinaryPath().empty()) GTEST_SKIP() << "brisca-host or brisca-test-camera not built";
  brisca::test::TempDir dir;
  brisca::test::WriteFile(dir / "plain-file", "");
  TestCamera cam;
  const std::string url = cam.Url("/h264");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"saved", {"--save", dir / "saved", url}, 0, ""},
      {"the same URL twice with Add", {"--method", "add", url, url}, 1, "failed: -1"},
      {"--save below a file", {"--save", dir / "plain-file/sub", url}, 1, "cannot write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--seconds", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Host host(args, dir / "stderr");
    host.ReadUntil([](const std::string&) { return false; }, 30000);
    EXPECT_EQ(host.Wait(20000), c.status) << host.out();
    const std::string err = brisca::test::ReadFile(dir / "stderr");
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    EXPECT_NE(host.out().find("summary stream="), std::string::npos) << "no stream ran: " << host.out();
  }
  uintmax_t saved = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir / "saved"))
    if (f.path().extension() == ".video") saved += f.file_size();
  EXPECT_GT(saved, 0u);
}

// --credentials FILE: the camera's user and password, kept out of argv.
TEST(BriscaHost, TakesTheCamerasAccountFromACredentialsFile) {
  if (TestCamera::BinaryPath().empty()) GTEST_SKIP() << "brisca-test-camera not built";
  brisca::test::TempDir dir;
  brisca::test::WriteFile(dir / "right", "viewer pass word\n");
  brisca::test::WriteFile(dir / "wrong", "viewer pass\n");
  TestCamera cam({"--user", "viewer", "--password", "pass word", "--auth", "digest"});
  for (const auto& [file, status] : {std::pair{dir / "right", 0}, std::pair{dir / "wrong", 1}}) {
    SCOPED_TRACE(file);
    Host host({"--seconds", "3", "--credentials", file, cam.Url("/h264")});
    host.ReadUntil([](const std::string&) { return false; }, 30000);
    EXPECT_EQ(host.Wait(20000), status) << host.out();
    EXPECT_NE(host.out().find("summary stream="), std::string::npos) << host.out();
  }
}

// --log: why a stream fails, on stderr, without the password that failed.
TEST(BriscaHost, LogShowsWhyAStreamFailsWithoutItsCredentials) {
  if (TestCamera::BinaryPath().empty()) GTEST_SKIP() << "brisca-test-camera not built";
  brisca::test::TempDir dir;
  TestCamera cam({"--user", "viewer", "--password", "right", "--auth", "digest"});
  std::string url = cam.Url("/h264");
  url.insert(url.find("://") + 3, "viewer:wr0ngpass@");
  for (const bool log : {false, true}) {
    SCOPED_TRACE(log ? "--log" : "without --log");
    std::vector<std::string> args{"--seconds", "2", url};
    if (log) args.insert(args.begin(), "--log");
    Host host(args, dir / "stderr");
    host.ReadUntil([](const std::string&) { return false; }, 30000);
    EXPECT_EQ(host.Wait(20000), 1) << host.out();
    const std::string err = brisca::test::ReadFile(dir / "stderr");
    EXPECT_EQ(err.find("401") != std::string::npos, log) << err;
    EXPECT_EQ(err.find("wr0ngpass"), std::string::npos) << err;
  }
}

// A P2P server account that cannot be read ends the host before it adds any stream.
TEST(BriscaHost, AP2PAccountFileWithoutAUserAndPasswordStopsTheHost) {
  brisca::test::TempDir dir;
  brisca::test::WriteFile(dir / "user-only", "viewer\n");
  brisca::test::WriteFile(dir / "empty", "");
  for (const std::string& file : {dir / "missing", dir / "user-only", dir / "empty"}) {
    SCOPED_TRACE(file);
    Host host({"--p2p-account", file, "--seconds", "1", "p2p://CAM1@127.0.0.1:9/live"});
    EXPECT_EQ(host.Wait(20000), 1);
    host.ReadUntil([](const std::string&) { return false; }, 1000);
    EXPECT_EQ(host.out().find("summary "), std::string::npos) << "a stream was run: " << host.out();
  }
}

}  // namespace
