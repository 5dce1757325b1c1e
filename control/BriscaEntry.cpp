/*
 * Sets up and tears down stream entries and keeps them in a doubly linked list whose head pointer
 * belongs to the caller.
 */
#include "control/BriscaEntry.h"

#include "control/streams/Streamer.h"
#include "control/util/OutputRingBuffer.h"
#include "platform/tick.h"

BRISCA_ENTRY::BRISCA_ENTRY() {
  const uint32_t now = brisca::GetTickCount();
  // Both stamps start at the creation time, so a new entry does not look silent since tick 0.
  dwLastAudioTick = now;
  dwLastVideoTick = now;
}

BRISCA_ENTRY::~BRISCA_ENTRY() {
  pStreamer.reset();
  pVideoOutputRingBuffer.reset();
  pAudioOutputRingBuffer.reset();
}

namespace brisca::entry_list {

BRISCA_ENTRY* FindById(BRISCA_ENTRY* head, uint32_t streamId) {
  // Entries without a streamer are skipped and so cannot be found by id.
  for (BRISCA_ENTRY* e = head; e; e = e->pNext)
    if (e->pStreamer && e->pStreamer->GetStreamId() == streamId) return e;
  return nullptr;
}

void Append(BRISCA_ENTRY*& head, BRISCA_ENTRY* entry) {
  entry->pNext = nullptr;
  if (!head) {
    entry->pPrev = nullptr;
    head = entry;
    return;
  }
  BRISCA_ENTRY* tail = head;
  while (tail->pNext) tail = tail->pNext;
  tail->pNext = entry;
  entry->pPrev = tail;
}

void Unlink(BRISCA_ENTRY*& head, BRISCA_ENTRY* entry) {
  if (entry->pPrev)
    entry->pPrev->pNext = entry->pNext;
  else if (head == entry)
    head = entry->pNext;
  if (entry->pNext) entry->pNext->pPrev = entry->pPrev;
  // A loop that unlinks must save pNext beforehand.
  entry->pPrev = entry->pNext = nullptr;
}

}  // namespace brisca::entry_list
