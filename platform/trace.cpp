/*
 * Writes texts to standard error when BRISCA_TRACE is exactly "1".
 */
#include "platform/trace.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace brisca {

bool TraceEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("BRISCA_TRACE");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return enabled;
}

void TraceOutput(const char* text) {
  if (text == nullptr || !TraceEnabled()) return;
  static std::mutex lock;
  // Held over the whole loop so that texts from different threads don't mix when a write is
  // partial.
  std::lock_guard<std::mutex> guard(lock);
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) break;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace brisca
