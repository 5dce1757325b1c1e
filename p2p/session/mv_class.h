// The interfaces between the node and its class and extension modules and
// its owner. Class index 0 is the peer class, 1 the group class, 4 the data class.
#pragma once
#include <cstddef>
#include <cstdint>

#include "p2p/transport/mv_addr.h"

class IMVNode;
class IMVClassProc;

constexpr uint32_t MV_CLASS_PEER = 0;
constexpr uint32_t MV_CLASS_GROUP = 1;
constexpr uint32_t MV_CLASS_DATA = 4;
constexpr uint32_t MV_NODE_MODULES = 16;

// Request results of the classes.
constexpr uint32_t MV_REQ_DONE = 0;
constexpr uint32_t MV_REQ_LATER = 0xFFFFFFFFu;

// Per-target result of a multicast unit.
struct MV_MCAST_RESULT {
  int32_t iAnswer;     // last send: positive on success, else the send's error
  uint32_t uRemain;    // room that send reported
  uint32_t uSent;      // sum of the positive answers
  uint32_t uAcked;     // payload bytes acknowledged
};
static_assert(offsetof(MV_MCAST_RESULT, uRemain) == 4);
static_assert(offsetof(MV_MCAST_RESULT, uSent) == 8);
static_assert(offsetof(MV_MCAST_RESULT, uAcked) == 12);
static_assert(sizeof(MV_MCAST_RESULT) == 16);

// Multicast unit events of OnHandle.
constexpr uint32_t MV_MCAST_EVENT_ACK = 0;
constexpr uint32_t MV_MCAST_EVENT_TIMEOUT = 1;
constexpr uint32_t MV_MCAST_EVENT_DISCARD = 2;

// Notify codes raised by the node.
constexpr uint32_t MV_NOTIFY_ADDED = 0;
constexpr uint32_t MV_NOTIFY_DELETED = 1;
constexpr uint32_t MV_NOTIFY_REMOTE_ID = 2;
constexpr uint32_t MV_NOTIFY_GROUP = 3;
constexpr uint32_t MV_NOTIFY_WAITER = 4;

class IMVBase {
 public:
  virtual void Release() = 0;

 protected:
  virtual ~IMVBase() = default;
};

// A class module. The node calls it under its lock; priv is the class's own
// record index that OnAdd gave.
class IMVClass : public IMVBase {
 public:
  virtual uint32_t Initialize(uint64_t context, IMVClassProc* proc, uint32_t count, uint32_t classParam) = 0;
  virtual void Clean() = 0;
  virtual uint32_t OnAdd(uint32_t handle, uint32_t group, uint32_t flags, uint32_t* priv) = 0;
  virtual void OnDelete(uint32_t priv) = 0;
  virtual uint32_t OnRequest(uint32_t priv, uint32_t method, const void* data, uint32_t size, uint32_t param) = 0;
  virtual uint32_t OnExtReply(uint32_t priv, uint32_t error, const void* data, uint32_t size, uint32_t reply) = 0;
  // 1 frees the unit, 0 keeps it.
  virtual uint32_t OnHandle(uint32_t priv, uint32_t event, const MV_MCAST_RESULT* result, uint32_t unit,
                            uint32_t peer) = 0;
  virtual uint32_t OnReceive(uint32_t priv, uint32_t prio, uint32_t method, uint32_t value, uint32_t mode,
                             uint32_t peer) = 0;
  // The flags still pending; 0 when done.
  virtual uint32_t OnDisp(uint32_t priv, uint32_t flags) = 0;
  virtual void OnNotify(uint32_t priv, uint32_t code, uint32_t p1, uint32_t p2) = 0;
  virtual void OnExtEvent(uint32_t instance, uint32_t a, uint32_t b, uint32_t c, uint32_t value) = 0;
  virtual void OnTimer(uint32_t seconds) = 0;
  ~IMVClass() override = default;
};

// The node's owner; called on the dispatch thread outside the node lock.
class IMVNodeProc {
 public:
  virtual int32_t OnReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t reply) = 0;
  // Below 0: answered later through IMVNode::ObjectReply; 0 done; above 0 an error.
  virtual int32_t OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t reply,
                               uint32_t param) = 0;

 protected:
  ~IMVNodeProc() = default;
};

class IMVExtProc {
 public:
  virtual uint32_t ExtPost(uint32_t instance, uint32_t a, uint32_t b, uint32_t c) = 0;

 protected:
  ~IMVExtProc() = default;
};

// An extension module, as the node calls it.
class IMVExt : public IMVBase {
 public:
  virtual void Link(IMVExt* other, uint32_t otherIndex, IMVNode* node) = 0;
  virtual uint32_t Initialize(uint64_t context, IMVExtProc* proc, uint32_t param) = 0;
  virtual void Clean() = 0;
  virtual uint32_t InstanceNew(void** context, uintptr_t a, uintptr_t b, uint32_t value, uint32_t instance,
                               uint32_t zero) = 0;
  virtual void InstanceFree(void* context, uint32_t value) = 0;
  virtual uintptr_t InstanceCall1(void* context, uintptr_t a) = 0;
  virtual uintptr_t InstanceCall2(void* context, uintptr_t a, uintptr_t b) = 0;
  virtual uintptr_t InstanceCall3(void* context, uintptr_t a, uintptr_t b, uintptr_t c) = 0;
  ~IMVExt() override = default;
};
