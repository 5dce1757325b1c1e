/*
 * Runs the camera program as a child and turns its standard output into lines that tests can wait
 * for. The constructor forks, starts a reader thread on the pipe and returns once a line with
 * "ready" has come. From then on the reader appends to lines_ and signals changed_, while the
 * waiting and counting calls look at lines_ under lock_. Stop ends the child first, because the
 * reader finishes only when the pipe does, and closes the descriptor last.
 */
#include "tests/support/test_camera.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace brisca::test {

namespace {

constexpr int kMakeClipLimitS = 300;

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string TestCamera::BinaryPath() {
  if (const char* env = std::getenv("BRISCA_TEST_CAMERA"); env && *env) return env;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string dir(self, static_cast<size_t>(n));
  // Climbs one folder per turn: for /a/build/x it tries /a/build/tools, then /a/tools, and last
  // /tools, where dir is empty and the loop ends.
  while (!dir.empty()) {
    dir.erase(dir.find_last_of('/'));
    const std::string candidate = (dir.empty() ? "" : dir) + "/tools/brisca-test-camera";
    if (IsExecutable(candidate)) return candidate;
  }
  return {};
}

bool TestCamera::MakeClip(const std::string& path, int seconds) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    const std::string duration = std::to_string(seconds);
    ::execlp("ffmpeg", "ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-t", duration.c_str(),
             "-c:v", "libx264", "-preset", "veryfast", "-b:v", "2M", "-maxrate", "2M", "-bufsize", "2M", "-g", "50",
             "-pix_fmt", "yuv420p", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kMakeClipLimitS);
  // Polled rather than waited for, so an ffmpeg that hangs is killed and reaped after 300 seconds.
  // A failed exec ends as exit code 127 and so as false.
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    ::usleep(20000);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TestCamera::TestCamera(const std::vector<std::string>& args) {
  const std::string binary = BinaryPath();
  if (binary.empty()) throw std::runtime_error("brisca-test-camera not found");
  std::vector<std::string> argv = {binary, "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers refer to the strings in argv, which must not change from here until exec. They
  // are built before fork because allocating is not async-signal-safe.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  // Close-on-exec keeps other programs started by the test from inheriting the write end, which
  // would hold the pipe open after the camera is gone. dup2 clears the flag on the child's stdout
  // copy.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork");
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect; no signal would come then, so the child
    // checks and leaves.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], STDOUT_FILENO);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  fd_ = fds[0];
  reader_ = std::thread([this] { ReadOutput(); });

  if (!WaitForLine("ready", 20000)) {
    Stop();
    throw std::runtime_error("brisca-test-camera did not start");
  }
  std::lock_guard lock(lock_);
  for (const std::string& l : lines_) {
    if (l.rfind("url ", 0) != 0) continue;
    urls_.push_back(l.substr(4));
    const size_t colon = l.rfind(':');
    if (colon != std::string::npos) port_ = std::atoi(l.c_str() + colon + 1);
  }
}

TestCamera::~TestCamera() { Stop(); }

void TestCamera::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(10000);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();  // the pipe ends with the child
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TestCamera::ReadOutput() {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may hold several lines or part of one; the tail stays in pending until its newline
    // comes.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(lock_);
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      changed_.notify_all();
    }
  }
  std::lock_guard lock(lock_);
  ended_ = true;
  changed_.notify_all();
}

std::string TestCamera::Url(const std::string& mount) const {
  for (const std::string& u : urls_) {
    if (u.size() >= mount.size() && u.compare(u.size() - mount.size(), mount.size(), mount) == 0) return u;
  }
  return {};
}

std::vector<std::string> TestCamera::Lines() const {
  std::lock_guard lock(lock_);
  return lines_;
}

bool TestCamera::HasLineLocked(const std::string& text) const {
  for (const std::string& l : lines_)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

bool TestCamera::WaitForLine(const std::string& text, int timeoutMs) const {
  std::unique_lock lock(lock_);
  // The wait also ends when the output does, so a dead camera does not cost the full timeout; the
  // text is looked for again afterwards to tell the two apart.
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ended_ || HasLineLocked(text); });
  return HasLineLocked(text);
}

int TestCamera::CountLinesLocked(const std::string& text) const {
  int n = 0;
  for (const std::string& l : lines_)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

int TestCamera::CountLines(const std::string& text) const {
  std::lock_guard lock(lock_);
  return CountLinesLocked(text);
}

bool TestCamera::Stall() {
  // Counted before the signal is sent, so an answer that arrives at once is still seen as new.
  const int before = CountLines("stall ");
  if (pid_ <= 0 || ::kill(pid_, SIGUSR1) != 0) return false;
  std::unique_lock lock(lock_);
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return ended_ || CountLinesLocked("stall ") > before; });
  return CountLinesLocked("stall ") > before;
}

}  // namespace brisca::test
