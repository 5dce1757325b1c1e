// Millisecond tick count of the system's monotonic clock, wrapping at 2^32.
#pragma once
#include <cstdint>

namespace brisca {
uint32_t GetTickCount();
// Milliseconds since an arbitrary fixed start, 64 bits (never wraps).
uint64_t GetTickCount64();
}  // namespace brisca
