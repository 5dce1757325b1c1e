/*
 * Builds and edits RTSP URL texts by cutting them at character positions, without a full URL
 * parse. FindUrlUserPart tells where a user part ends, so each function that takes a URL can
 * replace or step over credentials already in it. The functions share no state and return new
 * strings.
 */
#include "control/streams/RtspUrl.h"

#include <algorithm>
#include <cstdlib>

#include "control/util/UrlUserPart.h"

namespace brisca::rtsp {

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // One input byte gives at most three output bytes, so the appends below never reallocate.
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // Bytes from 0x80 up would be negative in a signed char and break the table index. As
    // unsigned, 0xC3 gives indexes 12 and 3, so "%C3".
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
  const UrlUserPart part = FindUrlUserPart(url);
  if (part.authority == UrlUserPart::npos) return url;
  // Encoding keeps separators inside the credentials from splitting the URL wrongly: user "a@b"
  // with password "p:1" becomes "a%40b:p%3A1@".
  return url.substr(0, part.authority) + PercentEncode(user) + ":" + PercentEncode(password) + "@" +
         url.substr(part.HostStart());
}

bool ProbeHostPort(const std::string& url, std::string* host, uint16_t* port) {
  if (url.size() < 7) return false;
  // A user part left in the URL is not part of the host.
  const size_t start = std::max<size_t>(7, FindUrlUserPart(url, 7).HostStart());
  const std::string rest = url.substr(start);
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

std::string UrlWithHost(const std::string& url, const std::string& host) {
  if (url.size() < 7) return url;
  const size_t start = std::max<size_t>(7, FindUrlUserPart(url, 7).HostStart());
  size_t end = url.find_first_of(":/\\", start);
  if (end == std::string::npos) end = url.size();
  return url.substr(0, start) + host + url.substr(end);
}

}  // namespace brisca::rtsp
