#include "p2p/transport/mv_sock_lib.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "p2p/transport/mv_bounded_resolver.h"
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

// A literal of the family, or a bounded look-up of the name; 1 when found.
bool Lookup(const std::string& host, int family, const MvBoundedLookup& lookup, MV_ADDR* out) {
  uint8_t bytes[16] = {};
  if (inet_pton(family, host.c_str(), bytes) != 1 && !mvResolveBounded(host, family, lookup, bytes)) return false;
  if (family == AF_INET) {
    std::memcpy(&out->ip[3], bytes, 4);
  } else {
    std::memcpy(out->ip, bytes, 16);
  }
  return true;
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

uint32_t mvDomainToAddr(const char* text, uint32_t kind, MV_ADDR* out, uint32_t* isName,
                        const std::function<bool()>& stop) {
  if (text == nullptr || out == nullptr) return 0;
  mvDebugTrace("mvDomainToAddr: szDomain=%s", text);
  mvLogOut(3, "mvDomainToAddr: lpszDomain=%s", text);
  *out = MV_ADDR{};
  const std::string s(text);
  const size_t colons = static_cast<size_t>(std::count(s.begin(), s.end(), ':'));
  if (colons >= 4 && s.find('[') == std::string::npos && s.find(']') == std::string::npos) {
    if (isName != nullptr) *isName = 0;
    return mvStrToAddr(text, out);
  }
  std::string host, port;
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

  MvBoundedLookup lookup = mvEngineLookup();
  lookup.stop = stop;
  // A literal of one family is never looked up in the other.
  uint8_t literal[16];
  if (kind == 2 && inet_pton(AF_INET6, host.c_str(), literal) == 1) kind = 1;
  if (kind == 2 && inet_pton(AF_INET, host.c_str(), literal) == 1) kind = 0;
  // Either family: IPv4 first, then IPv6, within one bound.
  const auto start = std::chrono::steady_clock::now();
  uint32_t found = MV_ADDR_NONE;
  if ((kind == 0 || kind == 2) && Lookup(host, AF_INET, lookup, out)) {
    mvDebugTrace("mvDomainToAddr: ipv4");
    found = MV_ADDR_IPV4;
  } else if (kind == 1 || kind == 2) {
    *out = MV_ADDR{};
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    lookup.boundMs = std::max<int32_t>(0, lookup.boundMs - static_cast<int32_t>(spent.count()));
    const bool left = kind == 1 || (lookup.boundMs > 0 && !(stop && stop()));
    if (left && Lookup(host, AF_INET6, lookup, out)) {
      mvDebugTrace("mvDomainToAddr: ipv6");
      found = MV_ADDR_IPV6;
    }
  }
  if (found == MV_ADDR_NONE) {
    *out = MV_ADDR{};
    mvDebugTrace("mvDomainToAddr: failed");
    return 0;
  }
  char* end = nullptr;
  const unsigned long p = port.empty() ? 0 : std::strtoul(port.c_str(), &end, 10);
  out->port = p <= 65535 ? static_cast<uint16_t>(p) : 0;
  if (isName != nullptr) {
    *isName = found == MV_ADDR_IPV4 ? (IsDottedLiteral(host) ? 0 : 1) : (host.find(':') != std::string::npos ? 0 : 1);
  }
  return 1;
}
