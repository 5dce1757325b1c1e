// The node's records: objects, multicast units and the dispatch queues. Every
// record sits in intrusive lists; the node's tables hold them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "p2p/session/mv_class.h"
#include "p2p/transport/mv_list.h"
#include "p2p/transport/mv_string.h"

// Remote-id modes of an object.
constexpr uint16_t MV_RID_SINGLE = 0;
constexpr uint16_t MV_RID_PAIRS = 1;
constexpr uint16_t MV_RID_ARRAY = 2;
constexpr uint16_t MV_RID_NONE = 3;
constexpr uint32_t MV_RID_PAIRS_MAX = 32;

constexpr uint16_t MV_CLASS_FREE = 65535;
constexpr uint32_t MV_PRIV_NONE = 0xFFFFFFFFu;

struct MV_NODE_OBJECT {
  MV_LIST_NODE link;        // free or used list
  MV_LIST_NODE hashLink;    // name-hash bucket
  MV_LIST_NODE memberLink;  // member list of its group (kept by the peer or group class)
  MV_LIST_NODE dispLink;    // dispatch list
  MV_LIST owned;            // multicast units owned
  IMVNodeProc* handler;
  CMVStr name;
  uint16_t cls;
  uint16_t check;
  uint32_t group;
  uint16_t ridMode;
  uint16_t ridCap;     // pairs in mode 1, entries in mode 2
  uint32_t ridSingle;  // mode 0
  uint32_t* rids;      // modes 1 ({peer, id} pairs) and 2 (by peer private id)
  uint32_t dispFlags;
  uint32_t field0;
  uint32_t field1;
  uint32_t priv;
};

struct MV_MCAST {
  MV_LIST_NODE link;         // free or used list
  MV_LIST_NODE ownerLink;    // owner's owned list
  MV_LIST_NODE pendingLink;  // send-pending list
  MV_MCAST_RESULT* results;
  uint16_t capacity;
  uint16_t count;
  uint32_t* targets;
  uint32_t owner;
  uint16_t check;
  uint16_t done;
  uint16_t method;
  uint8_t prio;
  uint8_t mode;
  uint32_t timeout;  // 100 ms steps; MV_MCAST_NO_TIMEOUT for none
  uint32_t counter;
  uint32_t value;
  uint16_t resultCap;  // entries of results
};
constexpr uint32_t MV_MCAST_NO_TIMEOUT = 0xFFFFFFFFu;
constexpr uint32_t MV_MCAST_TARGET_STEP = 16;
constexpr uint32_t MV_MCAST_KEEP_RESULTS = 8;
// A target count above this is refused, so done counts never wrap.
constexpr uint32_t MV_MCAST_TARGET_MAX = 65520;

struct MV_HANDLE_UNIT {
  MV_LIST_NODE link;
  uint32_t kind;  // 0 request, 1 reply
  uint32_t object;
  uint32_t methodOrError;
  uint32_t reply;
  uint32_t param;
  uint32_t capacity;
  uint32_t size;
  uint8_t* data;
};
constexpr uint32_t MV_HANDLE_UNIT_STEP = 256;

struct MV_HANDLE_RESULT {
  MV_LIST_NODE link;
  uint32_t object;
  uint32_t result;
  uint32_t reply;
};

struct MV_NOTIFY_EVENT {
  MV_LIST_NODE link;
  uint32_t object;
  uint32_t code;
  uint32_t p1;
  uint32_t p2;
};

struct MV_WAITER {
  MV_LIST_NODE link;
  uint16_t check;
  uint32_t object;
  uint32_t timeout;
  uint32_t counter;
  uint32_t a;
  uint32_t b;
};

struct MV_EXT_EVENT {
  MV_LIST_NODE link;
  uint32_t words[4];
};

struct MV_EXT_INSTANCE {
  MV_LIST_NODE link;
  void* context;
  uint16_t ext;  // 65535 = free
  uint16_t check;
  uint32_t value;
  uint32_t cls;
};

// The record whose list node member at offset is node.
template <class T>
T* mvNodeRecordOf(MV_LIST_NODE* node, size_t offset) {
  return node == nullptr ? nullptr : reinterpret_cast<T*>(reinterpret_cast<char*>(node) - offset);
}

// The name hash: h = (h << 4) + 13 * c over the bytes taken as signed, 0
// whenever a top-four bit is set.
uint32_t mvNameHash(const char* name);
