// The operating system's random generator, for values that must be
// unpredictable (session cookies, login challenges).
#pragma once
#include <cstddef>
#include <cstdint>

namespace brisca {

// Fills buf with n random bytes. Aborts the process when the system has no
// working generator: a predictable fallback would be unsafe.
void OsRandomBytes(void* buf, size_t n);

uint32_t OsRandom32();

// A random value that is never 0.
uint32_t OsRandom32NonZero();

}  // namespace brisca
