/*
 * Wraps one non-blocking IPv4 TCP socket and turns its readiness into bounded waits. Open must
 * succeed before Connect, and SetSendBound sets the limits that later Send calls use. Connect,
 * Send and CloseGracefully share one pattern: fix a deadline, then poll in slices no longer than
 * the time left. The error of a failed step is kept in m_lastError, which survives closing the
 * socket. Open sets linger to 0, so Abort drops unsent data, while CloseGracefully takes that
 * option back before it closes.
 */
#include "control/streams/VnlLinkSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "control/util/debug_util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLinkBufferBytes = 1048576;
constexpr int kKeepAliveSeconds = 5;  // first probe and interval

#define VNL_LOG(obj, ...) DebugLog("VnlMainThread", __FILE__, __LINE__, 0, (obj), __VA_ARGS__)

int32_t RemainingMs(Clock::time_point deadline) {
  // The cast cuts off fractions, so 0.9 ms left counts as 0 and callers treat the deadline as
  // reached.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int32_t>(left) : 0;
}

// Waits for events on fd for at most ms; the poll result.
int PollFor(int fd, short events, int32_t ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    // A signal looks like an elapsed slice, which sends the looping callers back to their stop and
    // deadline checks. ms must not be negative, as poll would then wait without limit.
    if (r < 0 && errno == EINTR) return 0;
    return r;
  }
}

}  // namespace

bool CVnlLinkSocket::Open(const char* label, const void* logObj) {
  // Opening again first closes the socket held before, so no descriptor leaks.
  Abort();
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_fd < 0) {
    m_lastError = errno;
    VNL_LOG(logObj, "%s ERR %d: create socket failed!\n", label, m_lastError);
    return false;
  }
  // errno is saved first, since logging and closing may change it. Each text is used as a format
  // and must take the label as %s and then the error as %d.
  auto fail = [&](const char* text) {
    m_lastError = errno;
    VNL_LOG(logObj, text, label, m_lastError);
    Abort();
    return false;
  };
  const int on = 1, keep = kKeepAliveSeconds;
  if (::setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPIDLE, &keep, sizeof keep) != 0 ||
      ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPINTVL, &keep, sizeof keep) != 0)
    return fail("%s SIO_KEEPALIVE_VALS, Err: %d\n");
  if (::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return fail("%s setsockopt SO_REUSEADDR, Err: %d\n");
  // Linger on with 0 seconds makes close() discard unsent data and reset the connection.
  const linger lg{1, 0};
  if (::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
    return fail("%s ERR %d: set socket SO_LINGER option failed!\n");
  const int size = kLinkBufferBytes;
  if (::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
    return fail("%s ERR %d: set socket SO_SNDBUF option failed!\n");
  if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
    return fail("%s ERR %d: set socket SO_RCVBUF option failed!\n");
  // The port stays 0, so the system picks a free one.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return fail("%s ERR %d: bind socket failed!\n");
  return true;
}

// addrNetOrder is used as it stands, while port is in host order and converted here. A failed
// connect leaves the socket open; closing it is up to the caller.
int CVnlLinkSocket::Connect(uint32_t addrNetOrder, uint16_t port, int32_t timeoutMs, int32_t sliceMs,
                            const StopCheck& stop) {
  if (m_fd < 0) return m_lastError = EBADF;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addrNetOrder;
  to.sin_port = htons(port);
  if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return m_lastError = 0;
  if (errno != EINPROGRESS) return m_lastError = errno;

  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    // The stop is asked before the deadline is looked at, so EINTR wins when both apply. With a
    // timeout of 5000 and a slice of 100, a stop is noticed within about 100 ms.
    if (stop && stop()) return m_lastError = EINTR;
    const int32_t left = RemainingMs(deadline);
    if (left == 0) return m_lastError = ETIMEDOUT;
    const int r = PollFor(m_fd, POLLOUT, std::min(left, std::max(sliceMs, 1)));
    if (r < 0) return m_lastError = errno;
    if (r == 0) continue;
    // The socket also turns writable when the connect has failed; only SO_ERROR tells the two
    // apart, with 0 for success.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return m_lastError = err;
  }
}

void CVnlLinkSocket::SetSendBound(int32_t timeoutMs, int32_t sliceMs, StopCheck stop) {
  m_sendTimeoutMs = timeoutMs;
  // A slice of at least 1 ms keeps Send from spinning on polls that return at once. An empty stop
  // switches the stop check off.
  m_sendSliceMs = std::max(sliceMs, 1);
  m_sendStop = std::move(stop);
}

int32_t CVnlLinkSocket::Send(const void* data, int32_t length, bool more) {
  if (m_fd < 0) {
    m_lastError = EBADF;
    return -1;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  int32_t sent = 0;
  // One deadline covers the whole call and is not renewed by progress.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(m_sendTimeoutMs, 0));
  while (sent < length) {
    // MSG_NOSIGNAL makes a link closed by the peer come back as EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(m_fd, p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n > 0) {
      sent += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      m_lastError = errno;
      return -1;
    }
    // Only reached when the socket takes no more data, so a message that fits the send buffer goes
    // out completely even after a stop. Breaking out returns the partial count, with the reason in
    // m_lastError.
    if (m_sendStop && m_sendStop()) {
      m_lastError = EINTR;
      break;
    }
    const int32_t left = RemainingMs(deadline);
    if (left == 0) {
      m_lastError = ETIMEDOUT;
      break;
    }
    if (PollFor(m_fd, POLLOUT, std::min(left, m_sendSliceMs)) < 0) {
      m_lastError = errno;
      return -1;
    }
  }
  return sent;
}

int CVnlLinkSocket::WaitReadable(int32_t timeoutMs) {
  if (m_fd < 0) {
    m_lastError = EBADF;
    return -1;
  }
  const int r = PollFor(m_fd, POLLIN, std::max(timeoutMs, 0));
  if (r < 0) m_lastError = errno;
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// A size of 0 would also return 0 and look like a close by the peer, so callers must pass room for
// at least one byte.
int64_t CVnlLinkSocket::Recv(void* buffer, size_t size) {
  if (m_fd < 0) {
    m_lastError = EBADF;
    return -1;
  }
  for (;;) {
    const ssize_t n = ::recv(m_fd, buffer, size, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    m_lastError = n < 0 ? errno : 0;
    return n;
  }
}

// Repeated calls do nothing more, and m_lastError is left alone so that Open can close and still
// report its error.
void CVnlLinkSocket::Abort() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

void CVnlLinkSocket::CloseGracefully(int32_t drainMs, int32_t sliceMs) {
  if (m_fd < 0) return;
  ::shutdown(m_fd, SHUT_WR);
  // Incoming data is drained because closing with unread bytes makes TCP send a reset, which could
  // destroy what was just sent. Data that keeps arriving does not extend the deadline.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(drainMs, 0));
  uint8_t scratch[4096];
  for (;;) {
    const int32_t left = RemainingMs(deadline);
    if (left == 0) break;
    const int r = PollFor(m_fd, POLLIN, std::min(left, std::max(sliceMs, 1)));
    if (r < 0) break;
    if (r == 0) continue;
    const ssize_t n = ::recv(m_fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
  }
  // Undoes the linger of Open; otherwise the close below would still reset the connection.
  const linger lg{0, 0};
  ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(m_fd);
  m_fd = -1;
}
