// Comparing passwords and digests in time that does not depend on where, or
// whether, they differ (only on the longer length).
#pragma once
#include <cstddef>
#include <cstdint>

inline bool mvSameSecret(const void* a, size_t aSize, const void* b, size_t bSize) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  const size_t n = aSize > bSize ? aSize : bSize;
  uint8_t diff = aSize == bSize ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t u = i < aSize ? x[i] : 0;
    const uint8_t v = i < bSize ? y[i] : 0;
    diff |= static_cast<uint8_t>(u ^ v);
  }
  return diff == 0;
}
