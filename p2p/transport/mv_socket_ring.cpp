/*
 * Keeps block pointers in a circular array between a read and a write index. Equal indexes mean
 * empty while uWrapped is 0 and full while it is 1, so push, pop and unpush must switch that flag
 * at the array's end. The functions take no lock and leave freeing the blocks to the caller.
 */
#include "p2p/transport/mv_socket_ring.h"

#include <cstdlib>

uint32_t mvRingAlloc(MV_SOCK_RING* ring, uint32_t capacity) {
  *ring = MV_SOCK_RING{};
  if (capacity == 0) return 0;
  ring->ppBlocks = static_cast<MV_SOCK_BLOCK**>(std::calloc(capacity, sizeof(MV_SOCK_BLOCK*)));
  if (ring->ppBlocks == nullptr) return 0;
  ring->uCap = capacity;
  return 1;
}

void mvRingFree(MV_SOCK_RING* ring) {
  std::free(ring->ppBlocks);
  *ring = MV_SOCK_RING{};
}

uint32_t mvRingCount(const MV_SOCK_RING* ring) {
  // With uCap 4, uRead 3, uWrite 1 and uWrapped 1 this gives 4 - 3 + 1 = 2 entries, and mvRingRoom
  // gives 3 - 1 = 2.
  return ring->uWrapped != 0 ? ring->uCap - ring->uRead + ring->uWrite : ring->uWrite - ring->uRead;
}

uint32_t mvRingRoom(const MV_SOCK_RING* ring) {
  return ring->uWrapped != 0 ? ring->uRead - ring->uWrite : ring->uCap - ring->uWrite + ring->uRead;
}

MV_SOCK_BLOCK* mvRingAt(const MV_SOCK_RING* ring, uint32_t pos) {
  if (pos >= mvRingCount(ring)) return nullptr;
  return ring->ppBlocks[(ring->uRead + pos) % ring->uCap];
}

MV_SOCK_BLOCK* mvRingSet(MV_SOCK_RING* ring, uint32_t pos, MV_SOCK_BLOCK* block) {
  if (pos >= mvRingCount(ring)) return nullptr;
  MV_SOCK_BLOCK*& slot = ring->ppBlocks[(ring->uRead + pos) % ring->uCap];
  MV_SOCK_BLOCK* old = slot;
  slot = block;
  return old;
}

uint32_t mvRingPush(MV_SOCK_RING* ring, MV_SOCK_BLOCK* block) {
  if (ring->uCap == 0 || mvRingRoom(ring) == 0) return 0;
  ring->ppBlocks[ring->uWrite] = block;
  if (++ring->uWrite == ring->uCap) {
    ring->uWrite = 0;
    ring->uWrapped = 1;
  }
  return 1;
}

MV_SOCK_BLOCK* mvRingPop(MV_SOCK_RING* ring) {
  if (mvRingCount(ring) == 0) return nullptr;
  MV_SOCK_BLOCK* block = ring->ppBlocks[ring->uRead];
  ring->ppBlocks[ring->uRead] = nullptr;
  if (++ring->uRead == ring->uCap) {
    ring->uRead = 0;
    ring->uWrapped = 0;
  }
  return block;
}

MV_SOCK_BLOCK* mvRingUnpush(MV_SOCK_RING* ring) {
  if (mvRingCount(ring) == 0) return nullptr;
  // A write index of 0 means the last push filled the final slot, so stepping back also undoes the
  // wrap.
  if (ring->uWrite == 0) {
    ring->uWrite = ring->uCap - 1;
    ring->uWrapped = 0;
  } else {
    --ring->uWrite;
  }
  MV_SOCK_BLOCK* block = ring->ppBlocks[ring->uWrite];
  ring->ppBlocks[ring->uWrite] = nullptr;
  return block;
}
