/*
 * Strips credentials from URLs by finding each "://", taking the run up to the next blank, and
 * moving the rest of the text down over the user part that FindUrlUserPart reports.
 */
#include "control/util/debug_scrub.h"

#include <cstring>
#include <string_view>

#include "control/util/UrlUserPart.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

}  // namespace

size_t DebugScrubCredentials(char* text, size_t len) {
  size_t pos = 0;
  while (pos + 3 <= len) {
    const void* hit = memmem(text + pos, len - pos, "://", 3);
    if (!hit) break;
    const size_t start = static_cast<size_t>(static_cast<const char*>(hit) - text) + 3;
    size_t end = start;
    while (end < len && !IsBlank(text[end])) ++end;
    const brisca::UrlUserPart part = brisca::FindUrlUserPart(std::string_view(text, len), start, end);
    if (part.HasUserPart()) {
      const size_t host = part.HostStart();
      memmove(text + start, text + host, len - host);
      len -= host - start;
    }
    // The search goes on right after this "://", so another one inside the same run is found too.
    pos = start;
  }
  return len;
}
