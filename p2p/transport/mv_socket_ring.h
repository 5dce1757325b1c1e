// Ring of block pointers of one direction of one priority. Positions are
// counted from the read entry; a receive ring may hold empty entries (null)
// ahead of a gap.
#pragma once
#include <cstddef>
#include <cstdint>

struct MV_SOCK_BLOCK;

struct MV_SOCK_RING {
  uint32_t uRead;
  uint32_t uWrite;
  uint32_t uCap;
  uint32_t uWrapped;  // the write index has passed the end and sits behind the read index
  MV_SOCK_BLOCK** ppBlocks;
};
static_assert(offsetof(MV_SOCK_RING, uWrite) == 4);
static_assert(offsetof(MV_SOCK_RING, uCap) == 8);
static_assert(offsetof(MV_SOCK_RING, uWrapped) == 12);
static_assert(offsetof(MV_SOCK_RING, ppBlocks) == 16);

// 1, or 0 when memory runs out (the ring then holds nothing).
uint32_t mvRingAlloc(MV_SOCK_RING* ring, uint32_t capacity);
// Frees the pointer array (not the blocks).
void mvRingFree(MV_SOCK_RING* ring);
uint32_t mvRingCount(const MV_SOCK_RING* ring);
uint32_t mvRingRoom(const MV_SOCK_RING* ring);
// Entry at position pos from the read entry; null beyond the stored entries.
MV_SOCK_BLOCK* mvRingAt(const MV_SOCK_RING* ring, uint32_t pos);
// Replaces the stored entry at pos; the old one is returned.
MV_SOCK_BLOCK* mvRingSet(MV_SOCK_RING* ring, uint32_t pos, MV_SOCK_BLOCK* block);
// Adds at the write index; 0 when full.
uint32_t mvRingPush(MV_SOCK_RING* ring, MV_SOCK_BLOCK* block);
// Removes the entry last added (null when empty).
MV_SOCK_BLOCK* mvRingUnpush(MV_SOCK_RING* ring);
// Removes the read entry (null when empty or when the entry is empty).
MV_SOCK_BLOCK* mvRingPop(MV_SOCK_RING* ring);
