// The ids that peers gave an object: one word for a peer object's own peer,
// a short pair list, or an array by peer record once many peers know it.
#include <algorithm>
#include <new>

#include "p2p/session/mv_node.h"
#include "p2p/transport/mv_handle.h"

// Turns a handle into the peer's private id, which is then below PeerCount, or MV_PRIV_NONE. The
// private id, not the handle, indexes the array mode's table.
uint32_t CMVNode::PeerPriv(uint32_t peer) {
  const MV_NODE_OBJECT* p = ObjOf(peer);
  if (p == nullptr || p->cls != MV_CLASS_PEER || p->priv >= m_peer.PeerCount()) return MV_PRIV_NONE;
  return p->priv;
}

// Picks the storage by class: a peer object without flag bit 0 gets the single word, with it an
// array, and other classes get pairs. The old rids pointer is overwritten without being freed, so
// a record that owns a table must pass through RidFree first.
uint32_t CMVNode::RidAlloc(MV_NODE_OBJECT* rec, uint32_t flags) {
  // ridCap has 16 bits, so the count is held to 65535 before it is stored there.
  const uint32_t peers = std::min<uint32_t>(m_peer.PeerCount(), 65535);
  rec->ridSingle = 0;
  rec->rids = nullptr;
  rec->ridCap = 0;
  if (rec->cls == MV_CLASS_PEER && (flags & 1) == 0) {
    rec->ridMode = MV_RID_SINGLE;
    return 1;
  }
  const bool pairs = rec->cls != MV_CLASS_PEER;
  const uint32_t cap = pairs ? std::min(peers, MV_RID_PAIRS_MAX) : peers;
  // The table starts zeroed because 0 marks both a free pair and an unknown id.
  rec->rids = new (std::nothrow) uint32_t[std::max<uint32_t>(cap, 1) * (pairs ? 2 : 1)]();
  if (rec->rids == nullptr) {
    rec->ridMode = MV_RID_NONE;
    return 0;
  }
  rec->ridMode = pairs ? MV_RID_PAIRS : MV_RID_ARRAY;
  rec->ridCap = static_cast<uint16_t>(cap);
  return 1;
}

void CMVNode::RidFree(MV_NODE_OBJECT* rec) {
  delete[] rec->rids;
  rec->rids = nullptr;
  rec->ridCap = 0;
  rec->ridSingle = 0;
  rec->ridMode = MV_RID_NONE;
}

// Returns 0 for an unknown id as well as for a bad peer, so 0 cannot serve as a real id.
uint32_t CMVNode::RidRead(const MV_NODE_OBJECT* rec, uint32_t peer) {
  const uint32_t p = PeerPriv(peer);
  if (p == MV_PRIV_NONE) return 0;
  switch (rec->ridMode) {
    case MV_RID_SINGLE:
      return mvHandleIndex(peer) == static_cast<uint32_t>(rec - m_objs) ? rec->ridSingle : 0;
    case MV_RID_PAIRS:
      for (uint32_t i = 0; i < rec->ridCap; ++i) {
        if (rec->rids[2 * i] == peer) return rec->rids[2 * i + 1];
      }
      return 0;
    case MV_RID_ARRAY:
      return p < rec->ridCap ? rec->rids[p] : 0;
    default:
      return 0;
  }
}

// Returns 1 only when the stored value changed; storing the same id again gives 0. An id of 0
// erases the entry.
uint32_t CMVNode::RidStore(MV_NODE_OBJECT* rec, uint32_t peer, uint32_t id) {
  const uint32_t p = PeerPriv(peer);
  if (p == MV_PRIV_NONE) return 0;
  switch (rec->ridMode) {
    case MV_RID_SINGLE:
      if (mvHandleIndex(peer) != static_cast<uint32_t>(rec - m_objs) || rec->ridSingle == id) return 0;
      rec->ridSingle = id;
      return 1;
    case MV_RID_ARRAY:
      if (p >= rec->ridCap || rec->rids[p] == id) return 0;
      rec->rids[p] = id;
      return 1;
    case MV_RID_PAIRS:
      break;
    default:
      return 0;
  }
  // The scan goes on after the first free pair, since the peer's own entry may come later and a
  // second one for it must not be made.
  uint32_t* freeEntry = nullptr;
  for (uint32_t i = 0; i < rec->ridCap; ++i) {
    uint32_t* e = &rec->rids[2 * i];
    if (e[0] == peer) {
      if (e[1] == id) return 0;
      e[1] = id;
      if (id == 0) e[0] = 0;  // the entry is free again
      return 1;
    }
    if (e[0] == 0 && freeEntry == nullptr) freeEntry = e;
  }
  if (id == 0) return 0;
  if (freeEntry != nullptr) {
    freeEntry[0] = peer;
    freeEntry[1] = id;
    return 1;
  }
  // Full: an array by peer record, keeping every stored id.
  const uint32_t peers = std::min<uint32_t>(m_peer.PeerCount(), 65535);
  // With 100 peers the pair list holds 32 entries, so a 33rd peer leads here and gets an array of
  // 100 words. If the allocation fails, the pairs stay as they are.
  auto* array = new (std::nothrow) uint32_t[std::max<uint32_t>(peers, 1)]();
  if (array == nullptr) return 0;
  for (uint32_t i = 0; i < rec->ridCap; ++i) {
    // A stored handle that no longer names a peer gives MV_PRIV_NONE, which is never below peers,
    // so its id is not carried over.
    const uint32_t q = PeerPriv(rec->rids[2 * i]);
    if (q < peers) array[q] = rec->rids[2 * i + 1];
  }
  delete[] rec->rids;
  rec->rids = array;
  rec->ridCap = static_cast<uint16_t>(peers);
  rec->ridMode = MV_RID_ARRAY;
  if (p >= peers) return 0;
  array[p] = id;
  return 1;
}

// The notification is raised even when RidStore changed nothing; only the return value tells
// whether the id is new.
uint32_t CMVNode::RemoteIdSet(uint32_t handle, uint32_t id, uint32_t peer) {
  MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr) return 0;
  const uint32_t stored = RidStore(rec, peer, id);
  ObjNotify(handle, MV_NOTIFY_REMOTE_ID, peer, id != 0 ? 1 : 0);
  return stored;
}

uint32_t CMVNode::RemoteIdGet(uint32_t handle, uint32_t peer) {
  const MV_NODE_OBJECT* rec = ObjOf(handle);
  return rec != nullptr ? RidRead(rec, peer) : 0;
}

// Clears the first object that this peer knows by id and then has the peer class sync it. The walk
// stops there, so the list is not followed after SyncObj. The result is 1 even without a match and
// 0 only for a bad peer.
uint32_t CMVNode::RemoteIdDrop(uint32_t peer, uint32_t id) {
  if (PeerPriv(peer) == MV_PRIV_NONE) return 0;
  for (MV_LIST_NODE* n = m_objUsed.head; n != nullptr; n = n->next) {
    MV_NODE_OBJECT* rec = ObjAt(n, offsetof(MV_NODE_OBJECT, link));
    if (id != 0 && RidRead(rec, peer) == id) {
      RidStore(rec, peer, 0);
      m_peer.SyncObj(HandleOf(rec), peer, 1);
      break;
    }
  }
  return 1;
}

// An object whose group is 0 would match peer 0, which is why DataReceive rules out peer 0 before
// it asks.
bool CMVNode::SyncedWith(const MV_NODE_OBJECT* rec, uint32_t peer) {
  return rec->group == peer || RidRead(rec, peer) != 0;
}
