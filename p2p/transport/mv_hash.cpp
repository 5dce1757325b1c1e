/*
 * Keeps records in an array of intrusive lists, neither allocating nor freeing the records
 * themselves. A record must be removed with a key that selects the bucket it was inserted in.
 */
#include "p2p/transport/mv_hash.h"

#include <cstdlib>

uint32_t mvHashAlloc(MV_HASH* table, uint32_t n) {
  // Zeroed memory is already a valid empty list, so no bucket needs mvListInit.
  table->buckets = n != 0 ? static_cast<MV_LIST*>(std::calloc(n, sizeof(MV_LIST))) : nullptr;
  table->count = table->buckets != nullptr ? n : 0;
  return table->buckets != nullptr ? 1 : 0;
}

MV_LIST* mvHashBucket(MV_HASH* table, uint32_t key) {
  if (table->buckets == nullptr || table->count == 0) return nullptr;
  return &table->buckets[key % table->count];
}

void mvHashInsert(MV_HASH* table, MV_LIST_NODE* node, uint32_t key) {
  if (MV_LIST* bucket = mvHashBucket(table, key)) mvListAppend(bucket, node);
}

void mvHashRemove(MV_HASH* table, MV_LIST_NODE* node, uint32_t key) {
  if (MV_LIST* bucket = mvHashBucket(table, key)) mvListRemove(bucket, node);
}

void mvHashFree(MV_HASH* table) {
  // Nodes still linked would keep owner pointers into freed memory; unlink them first.
  std::free(table->buckets);
  table->buckets = nullptr;
  table->count = 0;
}
