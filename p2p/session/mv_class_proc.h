// What a class module calls on the node. The classes call it only from work
// that already holds the node lock; no operation takes it.
#pragma once
#include <cstdint>

#include "p2p/session/mv_class.h"

// Gives class modules an abstract view of the node: objects, peers, groups, messages, waiters and
// extension instances, addressed by integer handles instead of pointers. Handle 0 stands for none,
// and most calls that return uint32_t report failure as 0. Sending to several peers follows a
// fixed path: allocate a unit, send through it, then free it. Questions to another node pair a
// unit with a waiter, whose number links the later reply to the object that asked.
class IMVClassProc {
 public:
  // The peer class writes this into sync messages as the stamp that the other side echoes.
  virtual uint32_t TickCount() = 0;
  virtual uint32_t TickValue() = 0;
  virtual uint32_t SetClassTimer(uint32_t cls, uint32_t seconds) = 0;
  virtual uint32_t PeerCount() = 0;
  virtual uint32_t SelfObject() = 0;
  virtual uint32_t PeerStatus(uint32_t object) = 0;
  virtual uint32_t PeerAddr(uint32_t object, MV_ADDR* out) = 0;
  virtual uint32_t PeerStamp(uint32_t object, uint32_t value) = 0;
  // prio in/out (null: any); room out.
  virtual int32_t PeerSend(uint32_t object, uint32_t* prio, uint32_t remoteObject, uint16_t method, uint16_t sub,
                           uint32_t value, uint32_t* room, const void* data, uint32_t size, uint32_t local) = 0;
  virtual int32_t PeerReceive(uint32_t peer, uint32_t* prio, uint32_t* object, uint32_t* method, uint32_t* sub,
                              uint32_t* value, uint32_t* room, void* buffer, uint32_t size, uint32_t local) = 0;
  virtual int32_t PeerSendRemain(uint32_t object, uint32_t prio) = 0;
  virtual int32_t PeerRecvRemain(uint32_t object, uint32_t prio) = 0;
  virtual uint32_t PeerDigestMake(uint32_t peer, const void* data, uint32_t size, void* out, uint32_t* outSize) = 0;
  virtual uint32_t PeerDigestCheck(uint32_t peer, const void* data, uint32_t size, const void* expected,
                                   uint32_t expectedSize) = 0;
  virtual uint32_t GroupMemberPeers(uint32_t object, uint32_t* handles, uint32_t* count) = 0;
  virtual uint32_t GroupNeighbours(uint32_t object, uint32_t* handles, uint32_t* count) = 0;
  virtual uint32_t GroupInWindow(uint32_t object, uint32_t peer, uint32_t size) = 0;
  virtual uint32_t GroupPeer(uint32_t object) = 0;
  virtual uint32_t AddObject(const char* name, uint32_t cls, uint32_t group, uint32_t flags,
                             IMVNodeProc* handler) = 0;
  virtual void DeleteObject(uint32_t object) = 0;
  // Marks work for a later dispatch instead of doing it now; the peer class uses it to start
  // logins and status queries.
  virtual uint32_t SetDispFlags(uint32_t object, uint32_t flags) = 0;
  virtual uint32_t SyncObject(uint32_t object, uint32_t peer, uint32_t mode) = 0;
  // Code, p1 and p2 reach the class's notify handler, whose meaning for p1 and p2 depends on the
  // code.
  virtual uint32_t ObjNotify(uint32_t object, uint32_t code, uint32_t p1, uint32_t p2) = 0;
  // Returns 0 if no object has the name, which callers test before using the handle.
  virtual uint32_t FindObject(const char* name) = 0;
  virtual uint32_t GetObjectName(uint32_t object, char* buffer, uint32_t size) = 0;
  virtual uint32_t ObjectSynced(uint32_t object, uint32_t peer, uint32_t* out) = 0;
  // Outputs that are not wanted may be null. A result of 0 means the object was not found, so the
  // outputs must not be relied on.
  virtual uint32_t GetObjectInfo(uint32_t object, uint32_t* cls, uint32_t* group, uint32_t* priv,
                                 uint32_t* firstUnit) = 0;
  virtual uint32_t SetObjectField(uint32_t object, uint32_t index, uint32_t value) = 0;
  virtual uint32_t GetObjectField(uint32_t object, uint32_t index, uint32_t* out) = 0;
  virtual uint32_t MCastFreeAll(uint32_t object) = 0;
  virtual uint32_t ObjectRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                                 uint32_t param) = 0;
  // With size 0 the data is terminated text, otherwise a binary block. The reply parameter is the
  // handle under which the answer comes back. On a result of 0 nothing was queued, and the caller
  // must release whatever it reserved for the answer.
  virtual uint32_t ObjExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t reply,
                                 uint32_t param, uint32_t textMode) = 0;
  virtual uint32_t ObjReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t reply,
                            uint32_t textMode) = 0;
  virtual uint32_t ObjectReply(uint32_t object, uint32_t error, const void* data, uint32_t size,
                               uint32_t reply) = 0;
  virtual uint32_t Reserved() = 0;  // answers 0
  // Returns 0 on failure. The caller owns the unit and frees it after a failed send. Targets may
  // be null when count is 0.
  virtual uint32_t MCastAlloc(uint32_t owner, uint16_t method, uint8_t prio, const uint32_t* targets,
                              uint32_t count, uint8_t mode, uint32_t timeoutSec, uint32_t value) = 0;
  virtual void MCastFree(uint32_t unit) = 0;
  // Returns 0 on success, the reverse of most calls here; SendUnit therefore compares with 0
  // before it reports 1.
  virtual uint32_t MCastSend(uint32_t unit, uint16_t sub, const void* data, uint32_t size, uint32_t single,
                             uint32_t flags) = 0;
  virtual uint32_t MCastRetarget(uint32_t unit, const uint32_t* targets, uint32_t count, uint32_t mode) = 0;
  virtual void MCastReset(uint32_t unit, uint32_t zero) = 0;
  virtual uint32_t MCastNext(uint32_t unit, uint32_t direction) = 0;
  virtual uint32_t MCastGetPeer(uint32_t unit, uint32_t* handles, uint32_t* count) = 0;
  virtual uint32_t MCastGetResult(uint32_t unit, uint32_t* handles, MV_MCAST_RESULT* results, uint32_t* count,
                                  uint32_t mode) = 0;
  virtual uint32_t MCastGetInfo(uint32_t unit, uint32_t* owner, uint32_t* method, uint32_t* ownerPriv,
                                uint32_t* value) = 0;
  // The values a and b come back as p1 and p2 if the waiter expires. The peer class puts the
  // waiter's kind in a, and a reply handle, if there is one, in b.
  virtual uint32_t WaiterAlloc(uint32_t object, uint32_t timeoutSec, uint32_t a, uint32_t b) = 0;
  // Ends the wait and returns the object it was allocated for. It also serves to cancel a waiter
  // whose message could not be sent; a and b may be null.
  virtual uint32_t WaiterTake(uint32_t waiter, uint32_t* a, uint32_t* b) = 0;
  virtual uint32_t ExtInstanceNew(uint32_t ext, uintptr_t a, uintptr_t b, uint32_t value, uint32_t instValue,
                                  uint32_t cls) = 0;
  virtual void ExtInstanceFree(uint32_t instance, uint32_t value) = 0;
  virtual uintptr_t ExtInstanceCall1(uint32_t instance, uintptr_t a) = 0;
  virtual uintptr_t ExtInstanceCall2(uint32_t instance, uintptr_t a, uintptr_t b) = 0;
  virtual uintptr_t ExtInstanceCall3(uint32_t instance, uintptr_t a, uintptr_t b, uintptr_t c) = 0;
  virtual uint32_t ExtPost(uint32_t instance, uint32_t a, uint32_t b, uint32_t c) = 0;
  virtual ~IMVClassProc() = default;
};
