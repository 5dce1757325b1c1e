/*
 * Links caller-owned nodes without allocating or locking. The owner field decides membership, so
 * it must be null before a node's first append.
 */
#include "p2p/transport/mv_list.h"

void mvListInit(MV_LIST* list) { list->head = list->tail = nullptr; }

void mvListAppend(MV_LIST* list, MV_LIST_NODE* node) {
  if (node->owner != nullptr) return;
  node->prev = list->tail;
  node->next = nullptr;
  if (list->tail != nullptr) {
    list->tail->next = node;
  } else {
    list->head = node;
  }
  list->tail = node;
  node->owner = list;
}

void mvListRemove(MV_LIST* list, MV_LIST_NODE* node) {
  if (node->owner != list) return;
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    // No predecessor means the node was the head, so the list's own pointer moves instead.
    list->head = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    list->tail = node->prev;
  }
  node->prev = node->next = nullptr;
  // Clearing the owner is what lets the node be appended again.
  node->owner = nullptr;
}

MV_LIST_NODE* mvListPopHead(MV_LIST* list) {
  MV_LIST_NODE* node = list->head;
  if (node != nullptr) mvListRemove(list, node);
  return node;
}
