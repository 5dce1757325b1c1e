#include "control/util/debug_scrub.h"

#include <cstring>

namespace {

// Characters that end the authority part of a URL inside a log text.
bool EndsAuthority(char c) {
  switch (c) {
    case '/': case '?': case '#': case '"': case '\'': case '<': case '>':
    case ' ': case '\t': case '\r': case '\n': case '\0':
      return true;
    default:
      return false;
  }
}

}  // namespace

size_t DebugScrubCredentials(char* text, size_t len) {
  size_t pos = 0;
  while (len >= 3 && pos + 3 <= len) {
    const void* hit = memmem(text + pos, len - pos, "://", 3);
    if (!hit) break;
    const size_t start = static_cast<size_t>(static_cast<const char*>(hit) - text) + 3;
    size_t end = start;
    while (end < len && !EndsAuthority(text[end])) ++end;
    // The last '@' of the authority ends the user information.
    size_t at = end;
    while (at > start && text[at - 1] != '@') --at;
    if (at > start && memchr(text + start, ':', at - 1 - start)) {
      memmove(text + start, text + at, len - at);
      len -= at - start;
    }
    pos = start;
  }
  return len;
}
