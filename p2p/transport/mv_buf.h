// Byte buffer in which packets and texts travel, and a byte search helper.
#pragma once
#include <cstddef>
#include <cstdint>

struct MV_BUF {
  uint8_t* data;
  uint32_t offset;    // where the payload starts inside data
  uint32_t size;      // bytes allocated
  uint32_t length;    // bytes of payload held
  uint32_t position;  // how far the payload has been consumed or sent
};

static_assert(offsetof(MV_BUF, data) == 0);
static_assert(offsetof(MV_BUF, offset) == 8);
static_assert(offsetof(MV_BUF, size) == 12);
static_assert(offsetof(MV_BUF, length) == 16);
static_assert(offsetof(MV_BUF, position) == 20);
static_assert(sizeof(MV_BUF) == 24);

// Allocates size bytes into a buffer that holds none; length and position 0.
// 0 with a null data pointer when memory runs out.
uint32_t mvBufAlloc(MV_BUF* buf, uint32_t size, uint32_t offset);
// Frees the data and zeroes the counters (nothing when there is no data).
void mvBufFree(MV_BUF* buf);

// The last byte equal to c among the first n bytes of buf; null when none.
const void* mvMemRChr(const void* buf, char c, uint32_t n);
