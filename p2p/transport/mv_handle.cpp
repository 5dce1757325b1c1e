/*
 * Draws check words by retrying the runtime generator until one is usable, and other values from
 * the system source.
 */
#include "p2p/transport/mv_handle.h"

#include "platform/msvc_rand.h"
#include "platform/os_random.h"

uint16_t mvRandCookie(uint16_t previous) {
  for (;;) {
    const auto v = static_cast<uint16_t>(brisca::MsvcRand());
    if (v != 0 && v != previous) return v;
  }
}

uint32_t mvRandU32() { return brisca::OsRandom32NonZero(); }
