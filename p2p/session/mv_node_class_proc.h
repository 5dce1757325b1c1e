// The node's class-proc and extension-proc adapters: each holds the node and
// forwards to it.
#pragma once
#include "p2p/session/mv_class_proc.h"

// A forward declaration is enough because the adapters only store a pointer here. Calls through it
// need the full type, which the source file gets from mv_node.h.
class CMVNode;

// Gives class modules their way back into the node. Several node methods reached through it, such
// as WaiterAlloc and ObjNotify, take no lock themselves and work on lists that the dispatch thread
// changes under the node lock. Callbacks such as OnTimer, OnDisp and OnNotify already run under
// that lock; a call from another thread needs it held.
class CMVNodeClassProc final : public IMVClassProc {
 public:
  // Only stores the pointer and calls nothing on it, so the adapter can be built while the node
  // itself is still being constructed.
  explicit CMVNodeClassProc(CMVNode* node) : m_node(node) {}

  uint32_t TickCount() override;
  uint32_t TickValue() override;
  uint32_t SetClassTimer(uint32_t cls, uint32_t seconds) override;
  uint32_t PeerCount() override;
  uint32_t SelfObject() override;
  uint32_t PeerStatus(uint32_t object) override;
  uint32_t PeerAddr(uint32_t object, MV_ADDR* out) override;
  uint32_t PeerStamp(uint32_t object, uint32_t value) override;
  int32_t PeerSend(uint32_t object, uint32_t* prio, uint32_t remoteObject, uint16_t method, uint16_t sub,
                   uint32_t value, uint32_t* room, const void* data, uint32_t size, uint32_t local) override;
  int32_t PeerReceive(uint32_t peer, uint32_t* prio, uint32_t* object, uint32_t* method, uint32_t* sub,
                      uint32_t* value, uint32_t* room, void* buffer, uint32_t size, uint32_t local) override;
  int32_t PeerSendRemain(uint32_t object, uint32_t prio) override;
  int32_t PeerRecvRemain(uint32_t object, uint32_t prio) override;
  uint32_t PeerDigestMake(uint32_t peer, const void* data, uint32_t size, void* out, uint32_t* outSize) override;
  uint32_t PeerDigestCheck(uint32_t peer, const void* data, uint32_t size, const void* expected,
                           uint32_t expectedSize) override;
  uint32_t GroupMemberPeers(uint32_t object, uint32_t* handles, uint32_t* count) override;
  uint32_t GroupNeighbours(uint32_t object, uint32_t* handles, uint32_t* count) override;
  uint32_t GroupInWindow(uint32_t object, uint32_t peer, uint32_t size) override;
  uint32_t GroupPeer(uint32_t object) override;
  // handler decides how the object's requests and replies travel later: with one, the node calls
  // it directly, and with null they are queued for the node's owner.
  uint32_t AddObject(const char* name, uint32_t cls, uint32_t group, uint32_t flags, IMVNodeProc* handler) override;
  void DeleteObject(uint32_t object) override;
  uint32_t SetDispFlags(uint32_t object, uint32_t flags) override;
  uint32_t SyncObject(uint32_t object, uint32_t peer, uint32_t mode) override;
  uint32_t ObjNotify(uint32_t object, uint32_t code, uint32_t p1, uint32_t p2) override;
  uint32_t FindObject(const char* name) override;
  uint32_t GetObjectName(uint32_t object, char* buffer, uint32_t size) override;
  uint32_t ObjectSynced(uint32_t object, uint32_t peer, uint32_t* out) override;
  uint32_t GetObjectInfo(uint32_t object, uint32_t* cls, uint32_t* group, uint32_t* priv,
                         uint32_t* firstUnit) override;
  uint32_t SetObjectField(uint32_t object, uint32_t index, uint32_t value) override;
  uint32_t GetObjectField(uint32_t object, uint32_t index, uint32_t* out) override;
  uint32_t MCastFreeAll(uint32_t object) override;
  uint32_t ObjectRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t param) override;
  // A nonzero textMode with size 0 makes the node measure the data with strlen when it queues the
  // request, so the text must be terminated. Receivers then see size 0 and must rely on the
  // terminator.
  uint32_t ObjExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t reply,
                         uint32_t param, uint32_t textMode) override;
  uint32_t ObjReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t reply,
                    uint32_t textMode) override;
  uint32_t ObjectReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t reply) override;
  // Answers 0 without touching the node. The override must exist because the class is final and
  // has to implement whatever the interface leaves pure.
  uint32_t Reserved() override { return 0; }
  uint32_t MCastAlloc(uint32_t owner, uint16_t method, uint8_t prio, const uint32_t* targets, uint32_t count,
                      uint8_t mode, uint32_t timeoutSec, uint32_t value) override;
  void MCastFree(uint32_t unit) override;
  uint32_t MCastSend(uint32_t unit, uint16_t sub, const void* data, uint32_t size, uint32_t single,
                     uint32_t flags) override;
  uint32_t MCastRetarget(uint32_t unit, const uint32_t* targets, uint32_t count, uint32_t mode) override;
  void MCastReset(uint32_t unit, uint32_t zero) override;
  uint32_t MCastNext(uint32_t unit, uint32_t direction) override;
  uint32_t MCastGetPeer(uint32_t unit, uint32_t* handles, uint32_t* count) override;
  uint32_t MCastGetResult(uint32_t unit, uint32_t* handles, MV_MCAST_RESULT* results, uint32_t* count,
                          uint32_t mode) override;
  uint32_t MCastGetInfo(uint32_t unit, uint32_t* owner, uint32_t* method, uint32_t* ownerPriv,
                        uint32_t* value) override;
  uint32_t WaiterAlloc(uint32_t object, uint32_t timeoutSec, uint32_t a, uint32_t b) override;
  uint32_t WaiterTake(uint32_t waiter, uint32_t* a, uint32_t* b) override;
  // Returns 0 on failure, either because no slot is free or because the extension refused the
  // instance. Any other value is a handle that stays valid until ExtInstanceFree.
  uint32_t ExtInstanceNew(uint32_t ext, uintptr_t a, uintptr_t b, uint32_t value, uint32_t instValue,
                          uint32_t cls) override;
  void ExtInstanceFree(uint32_t instance, uint32_t value) override;
  uintptr_t ExtInstanceCall1(uint32_t instance, uintptr_t a) override;
  uintptr_t ExtInstanceCall2(uint32_t instance, uintptr_t a, uintptr_t b) override;
  uintptr_t ExtInstanceCall3(uint32_t instance, uintptr_t a, uintptr_t b, uintptr_t c) override;
  uint32_t ExtPost(uint32_t instance, uint32_t a, uint32_t b, uint32_t c) override;

 private:
  // Borrowed, not owned: the adapter never deletes it.
  CMVNode* m_node;
};

// The narrow counterpart for extensions: it offers posting an event and nothing else. Posting
// takes only the extension lock, so it can be done from an extension's own threads without holding
// the node lock.
class CMVNodeExtProc final : public IMVExtProc {
 public:
  explicit CMVNodeExtProc(CMVNode* node) : m_node(node) {}
  uint32_t ExtPost(uint32_t instance, uint32_t a, uint32_t b, uint32_t c) override;

 private:
  // Borrowed in the same way as in CMVNodeClassProc, so the node must outlive every extension that
  // still posts.
  CMVNode* m_node;
};
