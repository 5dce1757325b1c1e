/*
 * Locates the user part of a URL as offsets into the unchanged text, and decodes percent escapes
 * as a separate step. The overload taking a whole URL finds the scheme and leaves the rest to the
 * span version.
 */
#include "control/util/UrlUserPart.h"

#include <algorithm>

#include "control/util/HexDigit.h"

namespace brisca {

UrlUserPart FindUrlUserPart(std::string_view text, size_t authority, size_t end) {
  UrlUserPart part;
  // A start beyond the text leaves every offset at npos; a start exactly at its end still sets
  // authority.
  if (authority > text.size()) return part;
  part.authority = authority;
  end = std::min(end, text.size());
  if (end <= authority) return part;
  const std::string_view span = text.substr(authority, end - authority);
  const size_t at = span.rfind('@');
  if (at == std::string_view::npos) return part;
  part.at = authority + at;
  const size_t colon = span.substr(0, at).find(':');
  if (colon != std::string_view::npos) part.colon = authority + colon;
  return part;
}

UrlUserPart FindUrlUserPart(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  return FindUrlUserPart(url, scheme + 3);
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexDigitValue(text[i + 1]);
      const int lo = HexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        // With the loop's own step this passes the whole escape. Output is not scanned again:
        // "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace brisca
