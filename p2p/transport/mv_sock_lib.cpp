/*
 * Turns an address text into an engine address and keeps the start parameters under a lock.
 * mvDomainToAddr sends the engine's own form straight to mvStrToAddr; other texts are split into
 * host and port and given to getaddrinfo, with HostByName as the second try. Both lookups can
 * block the calling thread while the system resolves a name. The address is cleared before each
 * try, so nothing from a failed one remains.
 */
#include "p2p/transport/mv_sock_lib.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_trace.h"

namespace {

std::mutex g_libLock;
uint32_t g_libParams[5] = {};

constexpr size_t kHostMax = 128;
constexpr size_t kPortMax = 16;

// Digits and exactly three dots, no group longer than three digits.
bool IsDottedLiteral(const std::string& host) {
  uint32_t dots = 0, run = 0;
  for (char c : host) {
    if (c == '.') {
      // An empty group fails, so "1..2.3" is no literal. Only the form is checked, not whether a
      // group is at most 255.
      if (run == 0) return false;
      ++dots;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      if (++run > 3) return false;
    } else {
      return false;
    }
  }
  return dots == 3 && run > 0;
}

// Name lookup of the second try (IPv4 or IPv6 by family); 1 when found.
bool HostByName(const std::string& host, int family, MV_ADDR* out) {
  hostent he{};
  hostent* res = nullptr;
  int herr = 0;
  // The address list that res points to lies in this buffer, so the address is copied out before
  // returning. A buffer too small for the answer counts as not found.
  std::vector<char> work(8192);
  if (gethostbyname2_r(host.c_str(), family, &he, work.data(), work.size(), &res, &herr) != 0 || res == nullptr) {
    return false;
  }
  if (res->h_addr_list == nullptr || res->h_addr_list[0] == nullptr) return false;
  if (family == AF_INET && res->h_length == 4) {
    std::memcpy(&out->ip[3], res->h_addr_list[0], 4);
    return true;
  }
  if (family == AF_INET6 && res->h_length == 16) {
    std::memcpy(out->ip, res->h_addr_list[0], 16);
    return true;
  }
  return false;
}

}  // namespace

uint32_t mvSockLibStart(const uint32_t* params) {
  std::lock_guard<std::mutex> lock(g_libLock);
  // A non-null params must point to at least five words.
  for (int i = 0; i < 5; ++i) g_libParams[i] = params != nullptr ? params[i] : 0;
  return 1;
}

void mvSockLibParams(uint32_t out[5]) {
  std::lock_guard<std::mutex> lock(g_libLock);
  std::memcpy(out, g_libParams, sizeof(g_libParams));
}

uint32_t mvDomainToAddr(const char* text, uint32_t kind, MV_ADDR* out, uint32_t* isName) {
  if (text == nullptr || out == nullptr) return 0;
  mvDebugTrace("mvDomainToAddr: szDomain=%s", text);
  mvLogOut(3, "mvDomainToAddr: lpszDomain=%s", text);
  *out = MV_ADDR{};
  const std::string s(text);
  const size_t colons = static_cast<size_t>(std::count(s.begin(), s.end(), ':'));
  if (colons >= 4 && s.find('[') == std::string::npos && s.find(']') == std::string::npos) {
    // Set before the text is parsed, so it is 0 even when mvStrToAddr fails.
    if (isName != nullptr) *isName = 0;
    return mvStrToAddr(text, out);
  }
  std::string host, port;
  // The last colon separates the port: "relay:8000" gives "relay" and "8000", and "[a::b]:443"
  // gives "[a::b]", whose brackets are removed below. The length limit is applied while they are
  // still there.
  const size_t cut = s.rfind(':');
  if (cut == std::string::npos) {
    host = s;
  } else {
    host = s.substr(0, cut);
    port = s.substr(cut + 1);
  }
  if (host.size() >= kHostMax || port.size() >= kPortMax) return 0;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return 0;

  addrinfo hints{};
  hints.ai_family = kind == 0 ? AF_INET : kind == 1 ? AF_INET6 : AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type. The port
  // goes along as the service, so it comes back inside the result.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  uint32_t found = MV_ADDR_NONE;
  if (getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &res) == 0 && res != nullptr) {
    // Only the first result is used; the system's order decides which family wins for kind 2.
    if (res->ai_family == AF_INET && res->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
      out->ip[3] = sa->sin_addr.s_addr;
      out->port = ntohs(sa->sin_port);
      found = MV_ADDR_IPV4;
    } else if (res->ai_family == AF_INET6 && res->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(res->ai_addr);
      std::memcpy(out->ip, &sa->sin6_addr, 16);
      out->port = ntohs(sa->sin6_port);
      found = MV_ADDR_IPV6;
    }
    freeaddrinfo(res);
    mvDebugTrace("mvDomainToAddr: getaddrinfo return");
  }
  if (found == MV_ADDR_NONE) {
    *out = MV_ADDR{};
    // Kind 2 tries IPv4 before IPv6 here. A kind above 2 gets no second try and fails.
    if ((kind == 0 || kind == 2) && HostByName(host, AF_INET, out)) {
      mvDebugTrace("mvDomainToAddr: gethostbyname ipv4");
      found = MV_ADDR_IPV4;
    } else if ((kind == 1 || kind == 2) && HostByName(host, AF_INET6, out)) {
      mvDebugTrace("mvDomainToAddr: gethostbyname ipv6");
      found = MV_ADDR_IPV6;
    } else {
      *out = MV_ADDR{};
      mvDebugTrace("mvDomainToAddr: failed");
      return 0;
    }
    char* end = nullptr;
    // This lookup knows nothing of ports, so the text is read as a decimal number: "8000" gives
    // 8000, while 70000 or a service name gives 0.
    const unsigned long p = port.empty() ? 0 : std::strtoul(port.c_str(), &end, 10);
    out->port = p <= 65535 ? static_cast<uint16_t>(p) : 0;
  }
  // A host name cannot contain a colon, so one in the host marks an IPv6 literal; an IPv4 result
  // is judged by its dotted form.
  if (isName != nullptr) {
    *isName = found == MV_ADDR_IPV4 ? (IsDottedLiteral(host) ? 0 : 1) : (host.find(':') != std::string::npos ? 0 : 1);
  }
  return 1;
}
