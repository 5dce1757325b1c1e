// Intrusive doubly linked list. A record that sits in a list begins with an
// MV_LIST_NODE; the node's owner names the list it is in (null when in none),
// so a second append is a no-op and a removal from the wrong list is harmless.
#pragma once
#include <cstddef>
#include <cstdint>

struct MV_LIST;

struct MV_LIST_NODE {
  MV_LIST_NODE* prev;
  MV_LIST_NODE* next;
  MV_LIST* owner;
};

struct MV_LIST {
  MV_LIST_NODE* head;
  MV_LIST_NODE* tail;
};

static_assert(sizeof(MV_LIST_NODE) == 3 * sizeof(void*));
static_assert(offsetof(MV_LIST_NODE, prev) == 0);
static_assert(offsetof(MV_LIST_NODE, next) == sizeof(void*));
static_assert(offsetof(MV_LIST_NODE, owner) == 2 * sizeof(void*));
static_assert(sizeof(MV_LIST) == 2 * sizeof(void*));
static_assert(offsetof(MV_LIST, tail) == sizeof(void*));

void mvListInit(MV_LIST* list);
// Links node at the tail unless it is already in a list.
void mvListAppend(MV_LIST* list, MV_LIST_NODE* node);
// Unlinks node when list is its owner and clears its fields.
void mvListRemove(MV_LIST* list, MV_LIST_NODE* node);
// Unlinks and returns the head (fields cleared); null when empty.
MV_LIST_NODE* mvListPopHead(MV_LIST* list);
