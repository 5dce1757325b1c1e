/*
 * Receives the log's network output on a loopback UDP socket, to which an environment variable and
 * a config file on the temporary c: point the log. No thread reads the socket: datagrams wait in
 * the kernel's buffer until a query calls Drain, which appends them to lines_. Nothing is removed
 * from lines_, so each query covers everything read since construction.
 */
#include "tests/support/log_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/tick.h"

namespace brisca::test {

LogCapture::LogCapture(const std::string& extraConfig)
    : envC_("BRISCA_DRIVE_C", c_.path()), envD_("BRISCA_DRIVE_D", d_.path()), envE_("BRISCA_DRIVE_E", e_.path()) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  // Lines are only read when the test looks: a buffer capped by rmem_max could drop some.
  int big = 4 << 20;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  // Set after the bind, because the kernel picks the port and getsockname has just reported it.
  envPort_ = std::make_unique<ScopedEnv>("BRISCA_LOG_MONITOR_PORT", std::to_string(ntohs(a.sin_port)));
  WriteFile(c_ / "player_dbg.cfg", "network=1;monitor_ip=127.0.0.1;" + extraConfig);
}

LogCapture::~LogCapture() {
  if (fd_ >= 0) ::close(fd_);
}

// Waits up to waitMs for the first datagram, then takes what is already queued without waiting.
void LogCapture::Drain(int waitMs) {
  char buf[16384];
  int timeout = waitMs;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout) <= 0) return;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return;
    lines_.emplace_back(buf, static_cast<size_t>(n));
    timeout = 0;
  }
}

std::vector<std::string> LogCapture::Lines(int waitMs) {
  Drain(waitMs);
  return lines_;
}

// Searches before it looks at the clock, so a waitMs of 0 still gets one check.
bool LogCapture::Contains(const std::string& text, int waitMs) {
  const uint64_t end = GetTickCount64() + static_cast<uint64_t>(waitMs);
  for (;;) {
    Drain(0);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    const uint64_t now = GetTickCount64();
    if (now >= end) return false;
    Drain(static_cast<int>(std::min<uint64_t>(end - now, 20)));
  }
}

int LogCapture::CountContaining(const std::string& text, int waitMs) {
  Drain(waitMs);
  int n = 0;
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace brisca::test
