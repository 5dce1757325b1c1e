/*
 * Starts a real proxy process on a free loopback port and ends it with the object. The constructor
 * writes a configuration for each attempt, and Start launches the program and connects to the port
 * until it answers; pid_ is set only at that point, so Running() means a connection was accepted.
 * Stop runs in the destructor body, before dir_ is destroyed, so the process is gone before its
 * folder is removed.
 */
#include "tests/support/tinyproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/loopback_port.h"

namespace brisca::test {

namespace {

constexpr int kAttempts = 5;
constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kStopWait = std::chrono::seconds(5);

bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

TinyProxy::TinyProxy(const std::string& user, const std::string& password, const std::vector<uint16_t>& connectPorts) {
  // Another process can take the port between choosing it and tinyproxy binding it, so each
  // attempt picks one afresh. Success is told by pid_ alone: error_ may still hold the text of an
  // earlier attempt.
  for (int attempt = 0; attempt < kAttempts && pid_ <= 0; ++attempt) {
    port_ = UnusedLoopbackPort();
    std::string config = "Port " + std::to_string(port_) +
                         "\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\nAllow 127.0.0.1\n"
                         "LogLevel Info\nLogFile \"" +
                         dir_ / "tinyproxy.log" + "\"\nPidFile \"" + dir_ / "tinyproxy.pid" + "\"\nBasicAuth " + user +
                         " " + password + "\n";
    for (uint16_t p : connectPorts) config += "ConnectPort " + std::to_string(p) + "\n";
    Start(config);
  }
}

TinyProxy::~TinyProxy() { Stop(); }

std::string TinyProxy::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::Log() const { return ReadFile(dir_ / "tinyproxy.log"); }

bool TinyProxy::Start(const std::string& config) {
  const std::string path = dir_ / "tinyproxy.conf";
  WriteFile(path, config);
  const std::string out = dir_ / "tinyproxy.out";
  const pid_t pid = ::fork();
  if (pid < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execlp("tinyproxy", "tinyproxy", "-d", "-c", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // Checked before connecting, so a failed start is reported at once with its output instead of
    // after ten seconds. A program that cannot be executed shows up here too, through exit code
    // 127.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      error_ = "tinyproxy exited: " + ReadFile(out);
      return false;
    }
    if (Accepts(port_)) {
      pid_ = pid;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  error_ = "tinyproxy did not listen";
  return false;
}

void TinyProxy::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + kStopWait;
  // Polled every 20 ms for up to five seconds; a process still there is then killed, and the
  // blocking waitpid reaps it.
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace brisca::test
