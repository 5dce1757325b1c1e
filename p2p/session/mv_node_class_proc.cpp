/*
 * Bridges two interfaces to the session node: calls made through IMVClassProc or IMVExtProc land
 * here and go straight to the matching CMVNode method. Arguments and results pass through
 * unchanged, with no checking, locking or logging on the way, so each rule about handles, ranges
 * and failures is the node's own. A few calls change name as they cross, and the three
 * ExtInstanceCall variants fold into a single node call. The adapters keep no state besides the
 * node pointer, which is dereferenced on each call and so must stay valid for as long as anyone
 * can call in.
 */
#include "p2p/session/mv_node_class_proc.h"

#include "p2p/session/mv_node.h"

uint32_t CMVNodeClassProc::TickCount() { return m_node->TickCount(); }
uint32_t CMVNodeClassProc::TickValue() { return m_node->TickValue(); }
// The node returns 0 when cls is out of range or has no module. Passing 0 seconds stops the timer,
// while any other value restarts the count with the new period.
uint32_t CMVNodeClassProc::SetClassTimer(uint32_t cls, uint32_t seconds) {
  return m_node->SetClassTimer(cls, seconds);
}
uint32_t CMVNodeClassProc::PeerCount() { return m_node->PeerCount(); }
uint32_t CMVNodeClassProc::SelfObject() { return m_node->SelfObject(); }
uint32_t CMVNodeClassProc::PeerStatus(uint32_t object) { return m_node->PeerStatus(object); }
uint32_t CMVNodeClassProc::PeerAddr(uint32_t object, MV_ADDR* out) { return m_node->PeerAddr(object, out); }
uint32_t CMVNodeClassProc::PeerStamp(uint32_t object, uint32_t value) { return m_node->PeerStamp(object, value); }
// prio and room are handed on as pointers, so whatever the node stores through them lands directly
// in the caller's variables. The same holds for the output pointers of PeerReceive.
int32_t CMVNodeClassProc::PeerSend(uint32_t object, uint32_t* prio, uint32_t remoteObject, uint16_t method,
                                   uint16_t sub, uint32_t value, uint32_t* room, const void* data, uint32_t size,
                                   uint32_t local) {
  return m_node->PeerSend(object, prio, remoteObject, method, sub, value, room, data, size, local);
}
int32_t CMVNodeClassProc::PeerReceive(uint32_t peer, uint32_t* prio, uint32_t* object, uint32_t* method,
                                      uint32_t* sub, uint32_t* value, uint32_t* room, void* buffer, uint32_t size,
                                      uint32_t local) {
  return m_node->PeerReceive(peer, prio, object, method, sub, value, room, buffer, size, local);
}
int32_t CMVNodeClassProc::PeerSendRemain(uint32_t object, uint32_t prio) {
  return m_node->PeerSendRemain(object, prio);
}
int32_t CMVNodeClassProc::PeerRecvRemain(uint32_t object, uint32_t prio) {
  return m_node->PeerRecvRemain(object, prio);
}
uint32_t CMVNodeClassProc::PeerDigestMake(uint32_t peer, const void* data, uint32_t size, void* out,
                                          uint32_t* outSize) {
  return m_node->PeerDigestMake(peer, data, size, out, outSize);
}
uint32_t CMVNodeClassProc::PeerDigestCheck(uint32_t peer, const void* data, uint32_t size, const void* expected,
                                           uint32_t expectedSize) {
  return m_node->PeerDigestCheck(peer, data, size, expected, expectedSize);
}
uint32_t CMVNodeClassProc::GroupMemberPeers(uint32_t object, uint32_t* handles, uint32_t* count) {
  return m_node->GroupMemberPeers(object, handles, count);
}
uint32_t CMVNodeClassProc::GroupNeighbours(uint32_t object, uint32_t* handles, uint32_t* count) {
  return m_node->GroupNeighbours(object, handles, count);
}
uint32_t CMVNodeClassProc::GroupInWindow(uint32_t object, uint32_t peer, uint32_t size) {
  return m_node->GroupInWindow(object, peer, size);
}
uint32_t CMVNodeClassProc::GroupPeer(uint32_t object) { return m_node->GroupPeer(object); }
// The interface and the node use different names for the object calls: this one reaches ObjAdd,
// and the delete, sync, find and name calls likewise reach ObjDelete, ObjSync, ObjFind and
// ObjName. Search for both names when tracing a call.
uint32_t CMVNodeClassProc::AddObject(const char* name, uint32_t cls, uint32_t group, uint32_t flags,
                                     IMVNodeProc* handler) {
  return m_node->ObjAdd(name, cls, group, flags, handler);
}
void CMVNodeClassProc::DeleteObject(uint32_t object) { m_node->ObjDelete(object); }
// The node ORs these bits into those already pending and queues the object, so OnDisp runs later
// on the dispatch thread and not inside this call. Two calls with 1 and 4 before that pass arrive
// as a single OnDisp with 5.
uint32_t CMVNodeClassProc::SetDispFlags(uint32_t object, uint32_t flags) {
  return m_node->SetDispFlags(object, flags);
}
uint32_t CMVNodeClassProc::SyncObject(uint32_t object, uint32_t peer, uint32_t mode) {
  return m_node->ObjSync(object, peer, mode);
}
// A result of 1 means that the event was queued. The class sees it in OnNotify on a later dispatch
// step, and the event is dropped if the object is gone by then.
uint32_t CMVNodeClassProc::ObjNotify(uint32_t object, uint32_t code, uint32_t p1, uint32_t p2) {
  return m_node->ObjNotify(object, code, p1, p2);
}
uint32_t CMVNodeClassProc::FindObject(const char* name) { return m_node->ObjFind(name); }
uint32_t CMVNodeClassProc::GetObjectName(uint32_t object, char* buffer, uint32_t size) {
  return m_node->ObjName(object, buffer, size);
}
uint32_t CMVNodeClassProc::ObjectSynced(uint32_t object, uint32_t peer, uint32_t* out) {
  return m_node->ObjectSynced(object, peer, out);
}
uint32_t CMVNodeClassProc::GetObjectInfo(uint32_t object, uint32_t* cls, uint32_t* group, uint32_t* priv,
                                         uint32_t* firstUnit) {
  return m_node->GetObjectInfo(object, cls, group, priv, firstUnit);
}
uint32_t CMVNodeClassProc::SetObjectField(uint32_t object, uint32_t index, uint32_t value) {
  return m_node->SetObjectField(object, index, value);
}
uint32_t CMVNodeClassProc::GetObjectField(uint32_t object, uint32_t index, uint32_t* out) {
  return m_node->GetObjectField(object, index, out);
}
uint32_t CMVNodeClassProc::MCastFreeAll(uint32_t object) { return m_node->MCastFreeAll(object); }
uint32_t CMVNodeClassProc::ObjectRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                                         uint32_t param) {
  return m_node->ObjRequest(object, method, data, size, param);
}
// With a handler on the object, the node calls it before returning; without one, it copies the
// data into a unit for the owner. In both cases the caller may reuse its buffer after the return,
// as far as the queue is concerned.
uint32_t CMVNodeClassProc::ObjExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                                         uint32_t reply, uint32_t param, uint32_t textMode) {
  return m_node->ObjExtRequest(object, method, data, size, reply, param, textMode);
}
// For an object with a handler the result is whatever OnReply returned, so it is not a plain 1 for
// success there. Only the queued path gives 1 or 0.
uint32_t CMVNodeClassProc::ObjReply(uint32_t object, uint32_t error, const void* data, uint32_t size,
                                    uint32_t reply, uint32_t textMode) {
  return m_node->ObjReply(object, error, data, size, reply, textMode);
}
// Despite the similar name this is a separate path from ObjReply: it goes to ObjAnswer and has no
// textMode argument. Swapping the two would send the answer to a different node method.
uint32_t CMVNodeClassProc::ObjectReply(uint32_t object, uint32_t error, const void* data, uint32_t size,
                                       uint32_t reply) {
  return m_node->ObjAnswer(object, error, data, size, reply);
}
uint32_t CMVNodeClassProc::MCastAlloc(uint32_t owner, uint16_t method, uint8_t prio, const uint32_t* targets,
                                      uint32_t count, uint8_t mode, uint32_t timeoutSec, uint32_t value) {
  return m_node->MCastAlloc(owner, method, prio, targets, count, mode, timeoutSec, value);
}
void CMVNodeClassProc::MCastFree(uint32_t unit) { m_node->MCastFree(unit); }
uint32_t CMVNodeClassProc::MCastSend(uint32_t unit, uint16_t sub, const void* data, uint32_t size, uint32_t single,
                                     uint32_t flags) {
  return m_node->MCastSend(unit, sub, data, size, single, flags);
}
uint32_t CMVNodeClassProc::MCastRetarget(uint32_t unit, const uint32_t* targets, uint32_t count, uint32_t mode) {
  return m_node->MCastRetarget(unit, targets, count, mode);
}
void CMVNodeClassProc::MCastReset(uint32_t unit, uint32_t zero) { m_node->MCastReset(unit, zero); }
uint32_t CMVNodeClassProc::MCastNext(uint32_t unit, uint32_t direction) { return m_node->MCastNext(unit, direction); }
uint32_t CMVNodeClassProc::MCastGetPeer(uint32_t unit, uint32_t* handles, uint32_t* count) {
  return m_node->MCastGetPeer(unit, handles, count);
}
uint32_t CMVNodeClassProc::MCastGetResult(uint32_t unit, uint32_t* handles, MV_MCAST_RESULT* results,
                                          uint32_t* count, uint32_t mode) {
  return m_node->MCastGetResult(unit, handles, results, count, mode);
}
uint32_t CMVNodeClassProc::MCastGetInfo(uint32_t unit, uint32_t* owner, uint32_t* method, uint32_t* ownerPriv,
                                        uint32_t* value) {
  return m_node->MCastGetInfo(unit, owner, method, ownerPriv, value);
}
// The node hands out waiters from a fixed pool and returns 0 when none is free. A waiter that is
// not taken in time ends as an MV_NOTIFY_WAITER event on the object, carrying a and b.
uint32_t CMVNodeClassProc::WaiterAlloc(uint32_t object, uint32_t timeoutSec, uint32_t a, uint32_t b) {
  return m_node->WaiterAlloc(object, timeoutSec, a, b);
}
// Taking a waiter consumes it, so a second call with the same handle returns 0. The result is the
// object handle given to WaiterAlloc, and a or b may be null if not wanted.
uint32_t CMVNodeClassProc::WaiterTake(uint32_t waiter, uint32_t* a, uint32_t* b) {
  return m_node->WaiterTake(waiter, a, b);
}
uint32_t CMVNodeClassProc::ExtInstanceNew(uint32_t ext, uintptr_t a, uintptr_t b, uint32_t value,
                                          uint32_t instValue, uint32_t cls) {
  return m_node->ExtInstanceNew(ext, a, b, value, instValue, cls);
}
void CMVNodeClassProc::ExtInstanceFree(uint32_t instance, uint32_t value) {
  m_node->ExtInstanceFree(instance, value);
}
// The node has one entry for all three arities, chosen by its second argument. Unused parameters
// are filled with 0, and for selectors 1 and 2 the node does not pass them to the extension.
uintptr_t CMVNodeClassProc::ExtInstanceCall1(uint32_t instance, uintptr_t a) {
  return m_node->ExtInstanceCall(instance, 1, a, 0, 0);
}
uintptr_t CMVNodeClassProc::ExtInstanceCall2(uint32_t instance, uintptr_t a, uintptr_t b) {
  return m_node->ExtInstanceCall(instance, 2, a, b, 0);
}
uintptr_t CMVNodeClassProc::ExtInstanceCall3(uint32_t instance, uintptr_t a, uintptr_t b, uintptr_t c) {
  return m_node->ExtInstanceCall(instance, 3, a, b, c);
}
// Queues the event without checking the instance handle. The handle is resolved only when the
// event is dispatched, so a result of 1 does not prove that the instance still exists.
uint32_t CMVNodeClassProc::ExtPost(uint32_t instance, uint32_t a, uint32_t b, uint32_t c) {
  return m_node->ExtPost(instance, a, b, c);
}

// Same node entry as the class-side ExtPost, so events from both adapters share one queue and are
// delivered in the order they were posted.
uint32_t CMVNodeExtProc::ExtPost(uint32_t instance, uint32_t a, uint32_t b, uint32_t c) {
  return m_node->ExtPost(instance, a, b, c);
}
