// Hash table of intrusive lists: a record with key k sits in bucket k % count.
#pragma once
#include <cstddef>
#include <cstdint>

#include "p2p/transport/mv_list.h"

struct MV_HASH {
  MV_LIST* buckets;
  uint32_t count;
};

static_assert(offsetof(MV_HASH, buckets) == 0);
static_assert(offsetof(MV_HASH, count) == sizeof(void*));

// Allocates n empty buckets (the table must hold none). 1, or 0 with a null
// bucket array when memory runs out or n is 0.
uint32_t mvHashAlloc(MV_HASH* table, uint32_t n);
// Appends node to bucket key % count (no-op without buckets or when the node
// is already in a list).
void mvHashInsert(MV_HASH* table, MV_LIST_NODE* node, uint32_t key);
// Unlinks node when it sits in bucket key % count.
void mvHashRemove(MV_HASH* table, MV_LIST_NODE* node, uint32_t key);
// The bucket of key, or null without buckets.
MV_LIST* mvHashBucket(MV_HASH* table, uint32_t key);
// Frees the bucket array; count = 0.
void mvHashFree(MV_HASH* table);
