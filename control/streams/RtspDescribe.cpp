/*
 * Fetches a session description over a socket the caller has connected, with at most two DESCRIBE
 * requests. The first goes out without credentials; a 401 leads to a second one that carries the
 * answer to its challenges. Both run through one object that holds the unread input and a single
 * deadline. Sending and receiving never block by themselves: they wait in short polls, which
 * notice a stop or the deadline. Errors travel up as text, with "" for success.
 */
#include "control/streams/RtspDescribe.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "control/streams/RtspAuth.h"
#include "control/streams/RtspResponse.h"
#include "platform/os_random.h"

namespace {

using Clock = std::chrono::steady_clock;

// Holds references to the request and the stop function, so both must outlive it. The deadline is
// set once, at construction: with 20000 ms in all, a first answer that takes 15000 leaves 5000 for
// the second.
class Exchange {
 public:
  Exchange(int fd, const RtspDescribeRequest& req, const std::function<bool()>& stopped)
      : m_fd(fd), m_req(req), m_stopped(stopped),
        m_deadline(Clock::now() + std::chrono::milliseconds(req.timeoutMs)) {}

  // Sends one DESCRIBE and reads its answer into *r; "" or the error.
  std::string Ask(int cseq, const std::string& authorization, RtspResponse* r) {
    std::string text = "DESCRIBE " + m_req.url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                       "\r\nUser-Agent: " + m_req.userAgent + "\r\nAccept: application/sdp\r\n";
    if (!authorization.empty()) text += "Authorization: " + authorization + "\r\n";
    text += "\r\n";
    if (std::string e = Send(text); !e.empty()) return e;
    for (;;) {
      size_t used = 0;
      // Parses before reading, since m_in may already hold bytes that came in behind the previous
      // answer.
      switch (ParseRtspResponse(m_in, r, &used)) {
        case RtspParseResult::kBad: return "bad answer";
        case RtspParseResult::kDone:
          // Removes just this answer; what follows it stays for the next Ask.
          m_in.erase(0, used);
          // An answer with another CSeq ends the exchange; it is not skipped in the hope of a
          // later match.
          if (r->Value("CSeq") != std::to_string(cseq)) return "answer out of sequence";
          return {};
        case RtspParseResult::kIncomplete: break;
      }
      if (std::string e = Receive(); !e.empty()) return e;
    }
  }

 private:
  // Waits for events on the socket in steps; "" when they came, else the error.
  std::string WaitFor(short events) {
    for (;;) {
      if (m_stopped && m_stopped()) return "stopped";
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
      if (left <= 0) return "timed out";
      pollfd p{m_fd, events, 0};
      // Sleeps for the shorter of the two: with 30 ms left and a step of 100 it waits 30, so the
      // deadline isn't overrun by a whole step.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, m_req.stepMs)));
      // An error or hang-up on the socket also counts as an event; the send or recv that follows
      // then reports it.
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return "poll failed";
    }
  }

  std::string Send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
      // process. MSG_DONTWAIT keeps the call from blocking whatever mode the socket is in.
      const ssize_t n = ::send(m_fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return "connection closed";
      if (std::string e = WaitFor(POLLOUT); !e.empty()) return e;
    }
    return {};
  }

  std::string Receive() {
    for (;;) {
      char buf[4096];
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        m_in.append(buf, static_cast<size_t>(n));
        return {};
      }
      // Zero bytes means the peer has closed; errno says nothing then, so that test comes first.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return "connection closed";
      if (std::string e = WaitFor(POLLIN); !e.empty()) return e;
    }
  }

  int m_fd;
  const RtspDescribeRequest& m_req;
  const std::function<bool()>& m_stopped;
  Clock::time_point m_deadline;
  std::string m_in;
};

std::string Cnonce() {
  // Two numbers of eight hex digits each, plus the terminating zero.
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", brisca::OsRandom32(), brisca::OsRandom32());
  return text;
}

}  // namespace

RtspDescribeResult RtspDescribe(int fd, const RtspDescribeRequest& request, const std::function<bool()>& stopped) {
  RtspDescribeResult result;
  Exchange x(fd, request, stopped);
  RtspResponse r;
  result.error = x.Ask(1, {}, &r);
  // Without a user or password the 401 is left as it is and becomes the error text below.
  if (result.error.empty() && r.status == 401 && (!request.user.empty() || !request.password.empty())) {
    // The url hashed here must be the one in the request line, or the server computes a different
    // response.
    const std::string auth = RtspAuthorization(r.Values("WWW-Authenticate"), request.user, request.password, "DESCRIBE",
                                               request.url, Cnonce());
    if (!auth.empty()) result.error = x.Ask(2, auth, &r);
  }
  if (!result.error.empty()) return result;
  // Also catches a second 401, so wrong credentials end as an error and not in another try.
  if (r.status != 200) {
    result.error = std::to_string(r.status) + (r.reason.empty() ? "" : " " + r.reason);
    return result;
  }
  result.ok = true;
  result.sdp = std::move(r.body);
  return result;
}
