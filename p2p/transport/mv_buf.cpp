/*
 * Allocates and frees byte buffers on the C heap and searches memory backwards.
 */
#include "p2p/transport/mv_buf.h"

#include <cstdlib>

uint32_t mvBufAlloc(MV_BUF* buf, uint32_t size, uint32_t offset) {
  // malloc(0) may return null, so one byte is requested to keep null meaning failure.
  buf->data = static_cast<uint8_t*>(std::malloc(size != 0 ? size : 1));
  const bool ok = buf->data != nullptr;
  buf->offset = ok ? offset : 0;
  buf->size = ok ? size : 0;
  buf->length = 0;
  buf->position = 0;
  return ok ? 1 : 0;
}

void mvBufFree(MV_BUF* buf) {
  if (buf->data == nullptr) return;
  std::free(buf->data);
  buf->data = nullptr;
  buf->offset = buf->size = buf->length = buf->position = 0;
}

const void* mvMemRChr(const void* buf, char c, uint32_t n) {
  const auto* p = static_cast<const unsigned char*>(buf);
  // Counting down to 1 and reading i - 1 keeps the unsigned index from wrapping.
  for (uint32_t i = n; i > 0; --i) {
    if (p[i - 1] == static_cast<unsigned char>(c)) return p + i - 1;
  }
  return nullptr;
}
