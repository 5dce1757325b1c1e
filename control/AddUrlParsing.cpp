#include "control/AddUrlParsing.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>

#include "control/util/UrlUserPart.h"

namespace brisca {
namespace {

size_t FindNoCase(const std::string& text, const char* what) {
  const std::string w(what);
  auto it = std::search(text.begin(), text.end(), w.begin(), w.end(), [](char a, char b) {
    // The casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it == text.end() ? std::string::npos : static_cast<size_t>(it - text.begin());
}

bool StartsWithNoCase(const std::string& text, std::string_view what) {
  return text.size() >= what.size() && std::equal(what.begin(), what.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

bool AllDigits(const std::string& s) {
  // all_of is true for an empty range, so without the first test a bare trailing '-' would count
  // as channel 0.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

bool ContainsNoCase(const std::string& text, const char* what) { return FindNoCase(text, what) != std::string::npos; }

bool TakeUrlCredentials(std::string& url, std::string& user, std::string& password) {
  if (url.size() <= 7 || url.find("://") == std::string::npos) return false;
  // The scheme is read at the start only: a "vnl://" further on belongs to the path or query.
  size_t prefix = 0;
  if (StartsWithNoCase(url, "vnl://"))
    prefix = 6;
  else if (StartsWithNoCase(url, "rtsp://"))
    prefix = 7;
  else
    return false;
  const UrlUserPart part = FindUrlUserPart(url, prefix);
  // A ':' after the user's first character, before the '@', separates the password.
  if (!part.HasUserPart() || part.colon == UrlUserPart::npos || part.colon == prefix) return false;
  user = PercentDecode(std::string_view(url).substr(prefix, part.colon - prefix));
  password = PercentDecode(std::string_view(url).substr(part.colon + 1, part.at - part.colon - 1));
  if (user.size() > kUrlCredentialMax) user.resize(kUrlCredentialMax);
  if (password.size() > kUrlCredentialMax) password.resize(kUrlCredentialMax);
  url.erase(prefix, part.HostStart() - prefix);
  return true;
}

void TakeOptionLines(std::string& url, std::map<std::string, std::string>& options) {
  const size_t first = url.find("\r\n");
  if (first == std::string::npos) return;
  size_t pos = first + 2;
  while (pos <= url.size()) {
    size_t end = url.find("\r\n", pos);
    if (end == std::string::npos) end = url.size();
    const std::string line = url.substr(pos, end - pos);
    std::string parts[2];
    int n = 0;
    size_t p = 0;
    while (p <= line.size() && n < 2) {
      size_t eq = line.find('=', p);
      if (eq == std::string::npos) eq = line.size();
      // Empty pieces are skipped and splitting stops after two: "a==b" and "a=b=c" both store b
      // under a, while "a=" stores nothing.
      if (eq > p) parts[n++] = line.substr(p, eq - p);
      p = eq + 1;
    }
    if (n >= 2) options[parts[0]] = parts[1];
    pos = end + 2;
  }
  url.resize(first);
}

int32_t TakeChannelSuffix(std::string& url) {
  const bool vnl = ContainsNoCase(url, "vnl://");
  const bool p2p = !vnl && ContainsNoCase(url, "p2p://");
  if ((!vnl && !p2p) || url.size() < 8) return 0;
  const size_t slash = url.find('/', 7);
  if (slash == std::string::npos) return 0;
  // For p2p the path ends at the server list's '#'.
  size_t end = url.size();
  if (p2p)
    if (const size_t hash = url.find('#', slash); hash != std::string::npos) end = hash;
  const size_t dash = url.rfind('-', end == 0 ? 0 : end - 1);
  if (dash == std::string::npos || dash < slash) return 0;
  const std::string digits = url.substr(dash + 1, end - dash - 1);
  if (!AllDigits(digits)) return 0;
  long long value = 0;
  // Clamping at every digit keeps long numbers from overflowing.
  for (char c : digits) value = std::min<long long>(value * 10 + (c - '0'), INT32_MAX);
  url.erase(dash, end - dash);  // a p2p server list after '#' stays
  return static_cast<int32_t>(value);
}

}  // namespace brisca
