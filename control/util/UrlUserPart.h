// The user part ("user:password@") of a URL, found the same way by everything that reads one:
// the add methods, the RTSP URL builder, the vendor client's URL, the resolvers and the log
// scrubber. The user part ends at the last '@' after "://"; the path begins at the first '/'
// after that '@', so a password may hold '/', '?', '#', '@' and ':' as they stand.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace brisca {

struct UrlUserPart {
  static constexpr size_t npos = std::string_view::npos;
  size_t authority = npos;  // first byte after "://"
  size_t at = npos;         // the '@' that ends the user part; npos when there is none
  size_t colon = npos;      // the first ':' of the user part; npos when there is none

  bool HasUserPart() const { return at != npos; }
  // Where the host begins: after the user part, else at the authority.
  size_t HostStart() const { return at != npos ? at + 1 : authority; }
};

// The user part of text[authority, end): the last '@' in that span ends it.
UrlUserPart FindUrlUserPart(std::string_view text, size_t authority, size_t end = std::string_view::npos);
// The same after the first "://" of url; authority stays npos without one.
UrlUserPart FindUrlUserPart(std::string_view url);

// Decodes %XX escapes once; a '%' not followed by two hexadecimal digits stays as it is.
std::string PercentDecode(std::string_view text);

}  // namespace brisca
