/*
 * Asks an HTTP server for the IPv4 address behind a domain name. Lookup does the work for both
 * entry points: it derives the server's name from the domain, resolves it, connects, sends one GET
 * request and reads until a closing tag arrives, then hands the text to ParseDdnsAnswer. The
 * socket is non-blocking, and waits for it go through WaitFor, which applies one deadline and the
 * stop check. Failures give 0 with *ip left empty.
 */
#include "control/util/seekova_lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "control/util/debug_util.h"
#include "control/util/resolve_settings.h"
#include "platform/tick.h"

namespace brisca {

namespace {

size_t FindNoCase(std::string_view text, std::string_view needle, size_t from = 0) {
  if (needle.size() > text.size()) return std::string_view::npos;
  // The size test above and this bound keep strncasecmp inside the text, which need not end in a
  // NUL.
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (strncasecmp(text.data() + i, needle.data(), needle.size()) == 0) return i;
  }
  return std::string_view::npos;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Percent-encodes all but the unreserved characters, so a name stays one query value.
std::string EncodeQueryValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // '&' is 0x26, so "a&b" becomes "a%26b".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

DdnsAnswer ParseDdnsAnswer(std::string_view answer) {
  DdnsAnswer r;
  const size_t open = FindNoCase(answer, "<body>");
  if (open == std::string_view::npos) return r;
  const size_t textStart = open + 6;
  const size_t close = FindNoCase(answer, "</body>", textStart);
  if (close == std::string_view::npos) return r;
  r.hasBody = true;
  r.bodyStart = answer.substr(open);
  if (answer.find("no:", textStart) != std::string_view::npos) {
    r.notRegistered = true;
    return r;
  }
  std::string_view body = answer.substr(textStart, close - textStart);
  size_t first = 0;
  while (first < body.size() && !IsDigit(body[first])) ++first;
  size_t last = body.size();
  while (last > first && !IsDigit(body[last - 1])) --last;
  body = body.substr(first, std::min(last - first, kDdnsIpPortMax));
  r.ipPort = std::string(body);
  const size_t colon = body.find(':');
  if (colon == std::string_view::npos) return r;
  const std::string address(body.substr(0, colon));
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) == 1) r.ip = address;
  return r;
}

std::string DdnsServerName(std::string_view domain) {
  const size_t dot = domain.find('.');
  if (dot == std::string_view::npos) return {};
  return "www" + std::string(domain.substr(dot));
}

std::string BuildDdnsRequest(std::string_view domain, std::string_view serverIp) {
  std::string r = "GET /MonitorServer/equipment.do?method=serchSeekovaDomainName&domainName=";
  r += EncodeQueryValue(domain);
  r += " HTTP/1.1\r\n";
  r += "Accept: */*\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.2; SV1; .NET CLR 1.1.4322; "
       ".NET CLR 2.0.50727; MAXTHON 2.0)\r\n";
  r += "Accept-Language: zh-CN\r\n";
  r += "Host: ";
  r += serverIp;
  r += "\r\n\r\n";
  return r;
}

}  // namespace brisca

namespace {

#define LOOKUP_LOG(...) DebugLog("seekova_get_ip", __FILE__, __LINE__, 0, logObj, __VA_ARGS__)

enum class Variant { kStreamThread, kAddTime };

// Sole owner of the descriptor, which is closed on each return path of Lookup. Close sets fd_ to
// -1, so the destructor does nothing more after an explicit Close.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Waits for events on fd until the deadline (64-bit ticks) or a stop; the poll revents, 0 on
// time-out or stop (err says which), -1 when poll failed.
int WaitFor(int fd, short events, uint64_t deadline, int32_t sliceMs, const ResolveStopCheck& stop, int* err) {
  for (;;) {
    if (stop && stop()) {
      *err = EINTR;
      return 0;
    }
    const uint64_t now = brisca::GetTickCount64();
    if (now >= deadline) {
      *err = ETIMEDOUT;
      return 0;
    }
    // With 250 ms left and a slice of 100 the waits are 100, 100 and 50, with the stop check
    // before each. A slice below 1 counts as 1, since a zero wait would spin.
    const int wait = static_cast<int>(std::min<uint64_t>(deadline - now, static_cast<uint64_t>(std::max(sliceMs, 1))));
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return -1;
    }
    // This may hold just POLLERR or POLLHUP, so a positive result does not prove success; the
    // socket call that follows tells.
    if (n > 0) return p.revents;
  }
}

int32_t Lookup(const char* domainText, std::string* ip, Variant variant, const void* logObj,
               const ResolveStopCheck& stop) {
  ip->clear();
  const std::string domain = domainText ? domainText : "";
  const brisca::ResolveSettings settings = brisca::GetResolveSettings();

  const std::string server = brisca::DdnsServerName(domain);
  if (server.empty()) {
    LOOKUP_LOG("seekova_get_ip(): can not parse server address of domain: %s\n", domain.c_str());
    return 0;
  }
  LOOKUP_LOG("seekova_get_ip(): domain: %s\n", server.c_str());

  std::string serverIp;
  // This step runs before the deadline below is set and has its own bound, so a lookup can last
  // nameLookupBoundMs plus lookupTimeoutMs.
  if (!brisca::ResolveFirstIpv4(settings, server, &serverIp, stop)) {
    LOOKUP_LOG("seekova_get_ip(): resolve domain %s failed\n", server.c_str());
    return 0;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(settings.lookupPort);
  if (serverIp.empty() || ::inet_pton(AF_INET, serverIp.c_str(), &to.sin_addr) != 1) {
    LOOKUP_LOG("seekova_get_ip(): the address of host: %s is NULL\n", server.c_str());
    return 0;
  }

  // Connect and the whole answer share one bound.
  const uint64_t deadline = brisca::GetTickCount64() + static_cast<uint64_t>(std::max(settings.lookupTimeoutMs, 0));
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int err = 0;
  bool connected = false;
  if (sock.fd() < 0) {
    err = errno;
  } else if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    connected = true;
  } else if (errno != EINPROGRESS) {
    err = errno;
  } else {
    const int ev = WaitFor(sock.fd(), POLLOUT, deadline, settings.pollSliceMs, stop, &err);
    if (ev > 0) {
      // A finished connect makes the socket writable whether it worked or failed; SO_ERROR holds
      // the outcome, with 0 for connected.
      socklen_t len = sizeof err;
      if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      connected = err == 0;
    }
  }
  if (!connected) {
    LOOKUP_LOG("seekova_get_ip(): connect server failed, errno = %d\n", err);
    return 0;
  }
  LOOKUP_LOG("seekova_get_ip(): connect server: %s ok\n", serverIp.c_str());

  LOOKUP_LOG("seekova_get_ip(): public name: %s\n",
             ("MonitorServer/equipment.do?method=serchSeekovaDomainName&domainName=" + domain).c_str());
  const std::string request = brisca::BuildDdnsRequest(domain, serverIp);
  LOOKUP_LOG("seekova_get_ip(): BufferLen = %d\n", static_cast<int>(request.size()));
  LOOKUP_LOG("seekova_get_ip(): HttpBuf = %s\n", request.c_str());

  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(sock.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // Once the socket is writable, send is tried again; on time-out, stop or poll failure err is
      // set and the code falls through to the error return.
      if (WaitFor(sock.fd(), POLLOUT, deadline, settings.pollSliceMs, stop, &err) > 0) continue;
    } else {
      err = n == 0 ? 0 : errno;
    }
    LOOKUP_LOG("seekova_get_ip(): send error, errno = %d\n", err);
    return 0;
  }
  LOOKUP_LOG("seekova_get_ip(): offset = %d\n", static_cast<int>(sent));
  if (variant == Variant::kAddTime && settings.addTimePauseMs > 0) {
    const uint64_t now = brisca::GetTickCount64();
    const uint64_t pause =
        std::min<uint64_t>(static_cast<uint64_t>(settings.addTimePauseMs), deadline > now ? deadline - now : 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }

  // One byte is held back for the NUL written after each read, since the log prints the buffer as
  // a C string.
  std::vector<char> buf(brisca::kDdnsAnswerBytes, '\0');
  size_t offset = 0;
  for (;;) {
    std::string_view text(buf.data(), offset);
    // The request does not ask the server to close the connection, so the end of the answer is
    // known by its closing tag. A full buffer ends the reading too, and what it holds is still
    // parsed.
    if (brisca::FindNoCase(text, "</html>") != std::string_view::npos ||
        brisca::FindNoCase(text, "</body>") != std::string_view::npos || offset >= buf.size() - 1)
      break;
    // Stays -1 when the wait fails, so time-out, stop and poll failure share the error branch with
    // a failed recv and keep the err that WaitFor set.
    ssize_t n = -1;
    const int ev = WaitFor(sock.fd(), POLLIN, deadline, settings.pollSliceMs, stop, &err);
    if (ev > 0) {
      n = ::recv(sock.fd(), buf.data() + offset, buf.size() - 1 - offset, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      err = n < 0 ? errno : 0;
    }
    // Zero means the peer closed before a closing tag came; the lookup then fails even if some
    // text arrived.
    if (n <= 0) {
      LOOKUP_LOG("seekova_get_ip(): recv error, offset = %d, errno = %d\n", static_cast<int>(offset), err);
      sock.Close();
      if (offset > 0)
        LOOKUP_LOG("seekova_get_ip(): got response 2, len = %d: %s\n", static_cast<int>(offset), buf.data());
      return 0;
    }
    offset += static_cast<size_t>(n);
    buf[offset] = '\0';
  }
  LOOKUP_LOG("seekova_get_ip(): got response 1, len = %d 1: %s\n", static_cast<int>(offset), buf.data());

  const brisca::DdnsAnswer answer = brisca::ParseDdnsAnswer(std::string_view(buf.data(), offset));
  if (answer.notRegistered) {
    LOOKUP_LOG("seekova_get_ip():  body_start: %s, no: found\n", std::string(answer.bodyStart).c_str());
  } else if (answer.hasBody) {
    LOOKUP_LOG("seekova_get_ip(): ip_port_str: [%s]\n", answer.ipPort.c_str());
  }
  sock.Close();
  LOOKUP_LOG("seekova_get_ip(): got response 2, len = %d: %s\n", static_cast<int>(offset), buf.data());
  // Covers a "no:" answer, a missing body and an unusable address alike.
  if (answer.ip.empty()) return 0;
  *ip = answer.ip;
  return 1;
}

}  // namespace

int32_t seekova_get_ip(const char* domain, std::string* ip, const void* logObj, const ResolveStopCheck& stop) {
  return Lookup(domain, ip, Variant::kStreamThread, logObj, stop);
}

int32_t seekova_get_ip_at_add(const char* domain, std::string* ip, const void* logObj) {
  // With no stop check, a wait on the socket ends only by an event, an error or the deadline.
  return Lookup(domain, ip, Variant::kAddTime, logObj, {});
}
#undef LOOKUP_LOG
