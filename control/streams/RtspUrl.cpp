#include "control/streams/RtspUrl.h"

#include <cstdlib>

namespace brisca::rtsp {

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string UrlWithCredentials(const std::string& url, const std::string& user, const std::string& password) {
  if (user.empty() && password.empty()) return url;
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t authority = scheme + 3;
  size_t authorityEnd = url.find_first_of("/?#", authority);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  size_t hostStart = authority;
  const size_t at = url.rfind('@', authorityEnd - 1);
  if (at != std::string::npos && at >= authority && at < authorityEnd) hostStart = at + 1;
  return url.substr(0, authority) + PercentEncode(user) + ":" + PercentEncode(password) + "@" + url.substr(hostStart);
}

bool ProbeHostPort(const std::string& url, std::string* host, uint16_t* port) {
  if (url.size() < 7) return false;
  const std::string rest = url.substr(7);
  size_t end = rest.find('/');
  if (end == std::string::npos) end = rest.find('\\');
  if (end == std::string::npos) return false;
  std::string part = rest.substr(0, end);
  const size_t colon = part.find(':');
  if (colon != std::string::npos) {
    *port = static_cast<uint16_t>(std::atoi(part.c_str() + colon + 1));
    part.resize(colon);
  }
  *host = part;
  return true;
}

}  // namespace brisca::rtsp
