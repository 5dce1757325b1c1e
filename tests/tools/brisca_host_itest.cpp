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
#include <regex>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_camera.h"

#ifndef BRISCA_HOST_PATH
#error "BRISCA_HOST_PATH must name brisca-host"
#endif

namespace {

using brisca::test::TestCamera;
using Clock = std::chrono::steady_clock;

// The host tool as a child with its stdout on a pipe.
class Host {
 public:
  explicit Host(std::vector<std::string> args) {
    args.insert(args.begin(), {BRISCA_HOST_PATH, "--module", BRISCA_MODULE_PATH});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(fds[1], STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Host() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads output until pred(output) holds, the pipe ends or timeoutMs pass; pred's last answer.
  template <typename Pred>
  bool ReadUntil(Pred pred, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred(out_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || fd_ < 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return pred(out_);
      out_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Exit status once the child has ended within timeoutMs, else -1.
  int Wait(int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= end) return -1;
      ::usleep(10000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Interrupt() const { ::kill(pid_, SIGINT); }
  const std::string& out() const { return out_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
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

}  // namespace
