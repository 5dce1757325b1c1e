/*
 * Fills buffers from getrandom, looping over short or interrupted calls, and turns to /dev/urandom
 * for the bytes still outstanding when that call fails. If neither source delivers, the process
 * aborts, so callers have no error to check.
 */
#include "platform/os_random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace brisca {
namespace {

bool ReadUrandom(unsigned char* p, size_t n) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    p += r;
    n -= static_cast<size_t>(r);
  }
  ::close(fd);
  return n == 0;
}

}  // namespace

void OsRandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t r = ::getrandom(p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (ReadUrandom(p, n)) return;
      std::fputs("brisca: no working system random generator\n", stderr);
      std::abort();
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

uint32_t OsRandom32() {
  uint32_t v = 0;
  OsRandomBytes(&v, sizeof v);
  return v;
}

// Draws again on 0, which comes up about once in 2^32 draws.
uint32_t OsRandom32NonZero() {
  uint32_t v = 0;
  while (v == 0) v = OsRandom32();
  return v;
}

}  // namespace brisca
