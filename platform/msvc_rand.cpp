/*
 * Advances a per-thread 32-bit state and returns its bits 16 to 30.
 */
#include "platform/msvc_rand.h"

namespace brisca {
namespace {
thread_local uint32_t t_state = 1;
}

void MsvcSrand(uint32_t seed) { t_state = seed; }

int MsvcRand() {
  t_state = t_state * 214013u + 2531011u;
  return static_cast<int>((t_state >> 16) & 0x7FFFu);
}

}  // namespace brisca
