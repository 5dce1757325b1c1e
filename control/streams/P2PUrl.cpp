/*
 * Cuts a P2P URL into its parts by searching for separators, without decoding or checking the
 * pieces; text before the scheme is skipped.
 */
#include "control/streams/P2PUrl.h"

#include <strings.h>

#include <algorithm>

namespace {

constexpr std::string_view kScheme = "p2p://";
constexpr size_t kDevIdMax = 19;

size_t FindScheme(std::string_view url) {
  // The loop bound keeps each comparison inside the view, which need not be null-terminated.
  for (size_t i = 0; i + kScheme.size() <= url.size(); ++i)
    if (strncasecmp(url.data() + i, kScheme.data(), kScheme.size()) == 0) return i;
  return std::string_view::npos;
}

}  // namespace

bool SplitP2PUrl(std::string_view url, P2PUrlParts* parts) {
  *parts = P2PUrlParts{};
  const size_t scheme = FindScheme(url);
  if (scheme == std::string_view::npos) return false;
  parts->mpeg4cif = url.find("mpeg4cif") != std::string_view::npos;
  const size_t start = scheme + kScheme.size();
  const size_t at = url.rfind('@');
  // An '@' in front of the scheme does not count as the separator.
  if (at == std::string_view::npos || at < start) return true;
  parts->devId = std::string(url.substr(start, std::min(at - start, kDevIdMax)));
  const std::string_view rest = url.substr(at + 1);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return true;
  parts->server = std::string(rest.substr(0, slash));
  const std::string_view path = rest.substr(slash + 1);
  const size_t hash = path.find('#');
  if (hash != std::string_view::npos) parts->serverList = std::string(path.substr(hash + 1));
  return true;
}
