// The class-proc's peer and group operations: a valid handle of a peer or
// group object leads to its record in that class.
#include <cstring>

#include "p2p/session/mv_node.h"
#include "p2p/session/mv_secret.h"
#include "p2p/transport/mv_trace.h"

namespace {
// DigestHash is asked for this many bytes, and both digest methods refuse a caller's buffer or
// expected value that is shorter.
constexpr uint32_t kDigestSize = 32;
}

// Gives 0 when the handle leads to no object and 3 when the object exists but PeerPriv does not
// accept it as a peer. Otherwise the peer class reports the record's state.
uint32_t CMVNode::PeerStatus(uint32_t handle) {
  const MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr) return 0;
  if (PeerPriv(handle) == MV_PRIV_NONE) return 3;
  return m_peer.PeerStatus(rec->priv);
}

// A live handle that is not a usable peer is still answered, by the socket module instead of the
// peer class. Only a dead handle or a null out gives 0 here.
uint32_t CMVNode::PeerAddr(uint32_t handle, MV_ADDR* out) {
  if (ObjOf(handle) == nullptr || out == nullptr) return 0;
  const uint32_t priv = PeerPriv(handle);
  if (priv == MV_PRIV_NONE) return m_sockets->GetAddr(out, 2);
  return m_peer.PeerAddr(priv, out);
}

uint32_t CMVNode::PeerStamp(uint32_t handle, uint32_t value) {
  const uint32_t priv = PeerPriv(handle);
  return priv != MV_PRIV_NONE ? m_peer.PeerStamp(priv, value) : 0;
}

// Returns -4 for null or empty data, -3 when the handle is no peer, and otherwise the result of
// m_peer.Send. prio is read as well as written: a null pointer selects priority 4, and after a
// successful send it holds the priority left in the io block.
int32_t CMVNode::PeerSend(uint32_t handle, uint32_t* prio, uint32_t remoteObject, uint16_t method, uint16_t sub,
                          uint32_t value, uint32_t* room, const void* data, uint32_t size, uint32_t local) {
  if (data == nullptr || size == 0) return -4;
  const uint32_t priv = PeerPriv(handle);
  if (priv == MV_PRIV_NONE) return -3;
  MV_SOCK_IO io{};
  io.ulObject = remoteObject;
  io.uMethod = method;
  io.usSub = sub;
  io.uPrio = prio != nullptr ? *prio : 4;
  io.uValue = value;
  io.uSize = size;
  // One io block type serves both directions and its pData is writable, so the const of the
  // caller's data has to be cast away here.
  io.pData = static_cast<uint8_t*>(const_cast<void*>(data));
  const int32_t r = m_peer.Send(priv, &io, 0, local);
  // The caller's variables are written only after a positive result, so on an error or a zero
  // result they keep their old values.
  if (r > 0) {
    if (prio != nullptr) *prio = io.uPrio;
    if (room != nullptr) *room = io.uRemain;
  }
  return r;
}

// prio, object and method carry the caller's selection in and the received message's values out,
// so a caller that loops must set them again before each call. sub, value and room are output
// only. The error codes are those of PeerSend.
int32_t CMVNode::PeerReceive(uint32_t peer, uint32_t* prio, uint32_t* object, uint32_t* method, uint32_t* sub,
                             uint32_t* value, uint32_t* room, void* buffer, uint32_t size, uint32_t local) {
  if (buffer == nullptr || size == 0) return -4;
  const uint32_t priv = PeerPriv(peer);
  if (priv == MV_PRIV_NONE) {
    mvDebugTrace("CMVNode::PeerReceive, Bad peer object. uPeer=%u", peer);
    return -3;
  }
  MV_SOCK_IO io{};
  io.uPrio = prio != nullptr ? *prio : 4;
  io.ulObject = object != nullptr ? *object : 0;
  // Only the low 16 bits of the wanted method are used, so 0x1000B asks for 0x000B. A null pointer
  // passes 0xFFFF.
  io.uMethod = method != nullptr ? (*method & 0xFFFF) : 0xFFFF;
  io.uSize = size;
  io.pData = static_cast<uint8_t*>(buffer);
  const int32_t r = m_peer.Receive(priv, &io, 0, local);
  if (r > 0) {
    if (prio != nullptr) *prio = io.uPrio;
    if (object != nullptr) *object = io.ulObject;
    if (method != nullptr) *method = io.uMethod;
    if (sub != nullptr) *sub = io.usSub;
    if (value != nullptr) *value = io.uValue;
    if (room != nullptr) *room = io.uRemain;
  }
  return r;
}

// The rings belong to the peer's socket, so the handle is turned into a private id and then a
// socket before the socket module is asked. A handle that is no peer gives -3.
int32_t CMVNode::PeerSendRemain(uint32_t handle, uint32_t prio) {
  const uint32_t priv = PeerPriv(handle);
  return priv != MV_PRIV_NONE ? m_sockets->SendRemain(m_peer.PeerSocket(priv), prio) : -3;
}

int32_t CMVNode::PeerRecvRemain(uint32_t handle, uint32_t prio) {
  const uint32_t priv = PeerPriv(handle);
  return priv != MV_PRIV_NONE ? m_sockets->ReceiveRemain(m_peer.PeerSocket(priv), prio) : -3;
}

// outSize is the buffer's capacity on entry and becomes 32 on success. Every failure returns 0 and
// leaves it as it was.
uint32_t CMVNode::PeerDigestMake(uint32_t peer, const void* data, uint32_t size, void* out, uint32_t* outSize) {
  if (out == nullptr || outSize == nullptr || *outSize < kDigestSize) return 0;
  const uint32_t priv = PeerPriv(peer);
  if (priv == MV_PRIV_NONE || m_peer.DigestHash(priv, 1, data, size, out, kDigestSize) == 0) return 0;
  *outSize = kDigestSize;
  return 1;
}

uint32_t CMVNode::PeerDigestCheck(uint32_t peer, const void* data, uint32_t size, const void* expected,
                                  uint32_t expectedSize) {
  if (expected == nullptr || expectedSize < kDigestSize) return 0;
  const uint32_t priv = PeerPriv(peer);
  uint8_t digest[kDigestSize];
  if (priv == MV_PRIV_NONE || m_peer.DigestHash(priv, 0, data, size, digest, kDigestSize) == 0) return 0;
  const bool same = mvSameSecret(digest, kDigestSize, expected, kDigestSize);
  explicit_bzero(digest, sizeof(digest));
  return same ? 1 : 0;
}

// The class test must come before priv is used: a private id has meaning only inside its own
// class, so a peer's id would otherwise select an unrelated group record.
uint32_t CMVNode::GroupMemberPeers(uint32_t handle, uint32_t* handles, uint32_t* count) {
  const MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr || rec->cls != MV_CLASS_GROUP) return 0;
  return m_group.MemberPeers(rec->priv, handles, count);
}

uint32_t CMVNode::GroupNeighbours(uint32_t handle, uint32_t* handles, uint32_t* count) {
  const MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr || rec->cls != MV_CLASS_GROUP) return 0;
  return m_group.Neighbours(rec->priv, handles, count);
}

// Only the group handle is resolved here; the peer handle is passed on to the group class as
// given.
uint32_t CMVNode::GroupInWindow(uint32_t handle, uint32_t peer, uint32_t size) {
  const MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr || rec->cls != MV_CLASS_GROUP) return 0;
  return m_group.InWindow(rec->priv, peer, size);
}

uint32_t CMVNode::GroupPeer(uint32_t handle) {
  const MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr || rec->cls != MV_CLASS_GROUP) return 0;
  return m_group.GroupPeer(rec->priv);
}
