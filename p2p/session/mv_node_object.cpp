// The node's object table: records and handles, the name hash, groups and
// sync, with the locked operations of the owner.
#include <cstring>

#include "p2p/session/mv_node.h"
#include "p2p/transport/mv_handle.h"
#include "p2p/transport/mv_log.h"

using Guard = std::lock_guard<std::recursive_mutex>;

// The class test matters as well as the check word: ObjAdd makes a new handle while the record is
// still marked free, and that handle must not resolve until the class has accepted the object.
MV_NODE_OBJECT* CMVNode::ObjOf(uint32_t handle) {
  const uint32_t i = mvHandleIndex(handle);
  if (m_objs == nullptr || i >= m_objMax) return nullptr;
  MV_NODE_OBJECT* rec = &m_objs[i];
  if (rec->check != mvHandleCheck(handle) || rec->cls == MV_CLASS_FREE) return nullptr;
  return rec;
}

// Passes a null record on as a null module, so callers can look up a handle, ask for its class and
// test only the module: if that is set, the record is too.
IMVClass* CMVNode::ClassOf(const MV_NODE_OBJECT* rec) {
  return rec != nullptr && rec->cls < MV_NODE_MODULES ? m_classes[rec->cls].module : nullptr;
}

uint32_t CMVNode::HandleOf(const MV_NODE_OBJECT* rec) const {
  return mvHandleMake(static_cast<uint32_t>(rec - m_objs), rec->check);
}

MV_NODE_OBJECT* CMVNode::ObjAt(MV_LIST_NODE* link, size_t offset) const {
  return mvNodeRecordOf<MV_NODE_OBJECT>(link, offset);
}

// An address in the middle of a record passes too; ObjectOfRecord then rounds it down to the
// record it lies in.
uint32_t CMVNode::RecordInTable(const void* p) const {
  if (p == nullptr || m_objs == nullptr) return 0;
  const auto* b = reinterpret_cast<const char*>(m_objs);
  const auto* c = static_cast<const char*>(p);
  return c >= b && c < b + sizeof(MV_NODE_OBJECT) * m_objMax ? 1 : 0;
}

uint32_t CMVNode::ObjectOfRecord(const void* p) const {
  if (RecordInTable(p) == 0) return 0;
  const auto offset = static_cast<size_t>(static_cast<const char*>(p) - reinterpret_cast<const char*>(m_objs));
  // The division drops the offset inside the record: with records of 200 bytes, an address 450
  // bytes into the table belongs to record 2.
  return HandleOf(&m_objs[offset / sizeof(MV_NODE_OBJECT)]);
}

// Steps back from the embedded member link to its record. A link that does not lie in the object
// table gives 0.
uint32_t CMVNode::ObjectOfMember(const MV_LIST_NODE* link) const {
  if (link == nullptr) return 0;
  return ObjectOfRecord(reinterpret_cast<const char*>(link) - offsetof(MV_NODE_OBJECT, memberLink));
}

void CMVNode::NameHashInsert(MV_HASH* table, MV_LIST_NODE* node, const char* name) {
  mvHashInsert(table, node, mvNameHash(name));
}

// The name picks the bucket, so it must be the one the node was inserted under. Removal therefore
// has to come before the record's name is changed or cleared.
void CMVNode::NameHashRemove(MV_HASH* table, MV_LIST_NODE* node, const char* name) {
  mvHashRemove(table, node, mvNameHash(name));
}

// The group of an object: its member list in the peer or group class.
uint32_t CMVNode::ObjGroupAttach(MV_NODE_OBJECT* rec, uint32_t group) {
  MV_NODE_OBJECT* g = ObjOf(group);
  // No valid group, or the object itself as group, counts as success: the record is then in no
  // member list.
  if (g == nullptr || g == rec) return 1;
  if (g->cls == MV_CLASS_PEER) return m_peer.AttachObject(g->priv, &rec->memberLink);
  if (g->cls == MV_CLASS_GROUP) return m_group.AttachObject(g->priv, &rec->memberLink);
  return 0;
}

// A group that is no longer valid is not touched: its list was dropped with
// it, and the stale link is only cleared.
void CMVNode::ObjGroupDetach(MV_NODE_OBJECT* rec) {
  MV_NODE_OBJECT* g = ObjOf(rec->group);
  if (g != nullptr && g != rec && g->cls == MV_CLASS_PEER) {
    m_peer.DetachObject(g->priv, &rec->memberLink);
  } else if (g != nullptr && g != rec && g->cls == MV_CLASS_GROUP) {
    m_group.DetachObject(g->priv, &rec->memberLink);
  }
  rec->memberLink = MV_LIST_NODE{};
}

// Adds a named object or returns the one that already has this name and class. Until the record is
// on the used list, a failure undoes the steps taken so far by hand; after that, ObjDelete does
// it. Returns 0 when refused.
uint32_t CMVNode::ObjAdd(const char* name, uint32_t cls, uint32_t group, uint32_t flags, IMVNodeProc* handler) {
  if (name == nullptr || name[0] == 0) return 0;
  if (const uint32_t existing = ObjFind(name); existing != 0) {
    // The existing object is returned as it is: the group, flags and handler of this call are not
    // applied to it.
    if (ObjOf(existing)->cls == cls) return existing;
    mvLogOut(0, "Node: Add object: Object exist, but error class!");
    return 0;
  }
  // The head stays on the free list until the object is in, so a refused
  // record keeps its place.
  MV_LIST_NODE* head = m_objFree.head;
  if (head == nullptr) {
    mvLogOut(0, "Node: Add object: No free object unit!");
    return 0;
  }
  MV_NODE_OBJECT* rec = ObjAt(head, offsetof(MV_NODE_OBJECT, link));
  if (RecordInTable(rec) == 0) {
    mvLogOut(0, "Node: Add object: No free object unit! Object index invalid.");
    return 0;
  }
  if (cls >= MV_NODE_MODULES || m_classes[cls].module == nullptr) {
    mvLogOut(0, "Node: Add object: Invalid class!");
    return 0;
  }
  IMVClass* module = m_classes[cls].module;
  // Only a live object of another class is refused. A group handle that does not resolve passes,
  // and the object then joins no member list.
  if (const MV_NODE_OBJECT* g = ObjOf(group); g != nullptr && g->cls != MV_CLASS_PEER && g->cls != MV_CLASS_GROUP) {
    mvLogOut(0, "Node: Add object: Invalid group id!");
    return 0;
  }
  // Renewed before OnAdd, because the class is given the finished handle there.
  mvCheckWordRenew(&rec->check);
  const uint32_t handle = HandleOf(rec);
  uint32_t priv = 65535;
  if (module->OnAdd(handle, group, flags, &priv) == 0) {
    mvLogOut(0, "Node: Add object: Call class OnAdd failed!");
    return 0;
  }
  rec->cls = static_cast<uint16_t>(cls);
  if (RidAlloc(rec, flags) == 0) {
    // The record is still on the free list, so it has to look free again, or ObjOf would accept
    // the handle already given to the class.
    rec->cls = MV_CLASS_FREE;
    module->OnDelete(priv);
    mvLogOut(0, "Node: Add object: Alloc object list failed!");
    return 0;
  }
  rec->name.Assign(name);
  // Comparing shows whether the whole name was stored. An incomplete copy would be hashed under a
  // name that ObjFind is not asked for.
  if (!rec->name.Equal(name)) {
    RidFree(rec);
    rec->cls = MV_CLASS_FREE;
    module->OnDelete(priv);
    mvLogOut(0, "Node: Add object: Assign object name failed!");
    return 0;
  }
  rec->handler = handler;
  rec->group = group;
  rec->dispFlags = 0;
  rec->field0 = flags;
  rec->field1 = 0;
  rec->priv = priv;
  mvListRemove(&m_objFree, &rec->link);
  mvListAppend(&m_objUsed, &rec->link);
  NameHashInsert(&m_hash, &rec->hashLink, rec->name.Str());
  if (ObjGroupAttach(rec, group) == 0) {
    // The attach fails only for a group that was found, so this look-up needs no null test. The
    // class is read before ObjDelete runs.
    const bool peer = ObjOf(group)->cls == MV_CLASS_PEER;
    ObjDelete(handle);
    mvLogOut(0, peer ? "Node: Add object: Attach peer object failed!" : "Node: Add object: Attach group object failed!");
    return 0;
  }
  // Sent last, when handle, name and group link are all in place and the class can use them from
  // inside the call.
  module->OnNotify(priv, MV_NOTIFY_ADDED, 0, 0);
  return handle;
}

// The order matters: the class is told and drops its private part while the handle still resolves,
// then the links to other lists go, and the record is freed at the end. A handle that is invalid
// or whose class has no module changes nothing.
void CMVNode::ObjDelete(uint32_t handle) {
  MV_NODE_OBJECT* rec = ObjOf(handle);
  IMVClass* module = ClassOf(rec);
  if (module == nullptr) return;
  module->OnNotify(rec->priv, MV_NOTIFY_DELETED, 0, 0);
  module->OnDelete(rec->priv);
  // Every class leaves its group's member list, so no list keeps a freed link.
  ObjGroupDetach(rec);
  // Other objects may hold an id under this peer's handle, so each used record has its entry set
  // to 0, and the groups are told as well. This must happen while the peer's private index is
  // still in the record.
  if (rec->cls == MV_CLASS_PEER) {
    m_peer.SyncObj(handle, 0, 0);
    if (rec->priv < m_peer.PeerCount()) {
      for (MV_LIST_NODE* n = m_objUsed.head; n != nullptr; n = n->next) {
        MV_NODE_OBJECT* o = ObjAt(n, offsetof(MV_NODE_OBJECT, link));
        if (o != rec) RidStore(o, handle, 0);
      }
    }
    m_group.PeerState(handle, 0, 1);
  }
  if (rec->dispLink.owner != nullptr) mvListRemove(rec->dispLink.owner, &rec->dispLink);
  NameHashRemove(&m_hash, &rec->hashLink, rec->name.Str());
  // Finds the object by its handle, so it has to run before ObjRecordFree renews the check word.
  MCastFreeAll(handle);
  RidFree(rec);
  ObjRecordFree(rec);
}

// Expects the record to be out of the name hash, the display list and its group already. It joins
// the free list by append while ObjAdd takes the head, so a freed slot waits behind the others
// before it is used again.
void CMVNode::ObjRecordFree(MV_NODE_OBJECT* rec) {
  rec->handler = nullptr;
  rec->name.Clear();
  rec->cls = MV_CLASS_FREE;
  mvCheckWordRenew(&rec->check);
  rec->group = 0;
  rec->dispFlags = 0;
  rec->field0 = rec->field1 = 0;
  rec->priv = MV_PRIV_NONE;
  mvListRemove(&m_objUsed, &rec->link);
  mvListAppend(&m_objFree, &rec->link);
}

// Different names can share a bucket, so each entry is compared by its full text. A null or empty
// name finds nothing.
uint32_t CMVNode::ObjFind(const char* name) {
  if (name == nullptr || name[0] == 0) return 0;
  MV_LIST* bucket = mvHashBucket(&m_hash, mvNameHash(name));
  for (MV_LIST_NODE* n = bucket != nullptr ? bucket->head : nullptr; n != nullptr; n = n->next) {
    MV_NODE_OBJECT* rec = ObjAt(n, offsetof(MV_NODE_OBJECT, hashLink));
    if (rec->name.Equal(name)) return HandleOf(rec);
  }
  return 0;
}

// The buffer must hold the text and its closing zero: a name of 7 characters needs a size of 8. A
// smaller buffer is left untouched, with 0 returned, and gets no shortened name.
uint32_t CMVNode::ObjName(uint32_t handle, char* buffer, uint32_t size) {
  const MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr || buffer == nullptr || size == 0 || rec->name.Length() >= size) return 0;
  std::memcpy(buffer, rec->name.Str(), rec->name.Length() + 1);
  return 1;
}

// The node leaves the old name's bucket before the text changes and enters the bucket of whatever
// name is stored in the end. If the new name was not taken in full, the saved one goes back, so
// the object can still be found.
uint32_t CMVNode::ObjRename(uint32_t handle, const char* name) {
  MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr) return 0;
  CMVStr old(rec->name);
  NameHashRemove(&m_hash, &rec->hashLink, rec->name.Str());
  rec->name.Assign(name);
  const bool ok = rec->name.Equal(name);
  if (!ok) rec->name = old;
  NameHashInsert(&m_hash, &rec->hashLink, rec->name.Str());
  return ok ? 1 : 0;
}

// Mode 0 asks the peer class first and, if that succeeds, clears the stored id and notifies the
// object. Other modes clear the id first, so an old one is not taken for the outcome of the new
// request.
uint32_t CMVNode::ObjSync(uint32_t handle, uint32_t peer, uint32_t mode) {
  MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr) return 0;
  if (mode == 0) {
    const uint32_t r = m_peer.SyncObj(handle, peer, 0);
    if (r != 0) {
      RidStore(rec, peer, 0);
      ObjNotify(handle, MV_NOTIFY_REMOTE_ID, peer, 0);
    }
    return r;
  }
  // A peer object keeps the id under its own handle, other objects under the handle of the peer.
  // ObjectSynced follows the same rule.
  const uint32_t clear = rec->cls == MV_CLASS_PEER ? handle : peer;
  if (ObjOf(clear) != nullptr) RidStore(rec, clear, 0);
  if (rec->cls == MV_CLASS_PEER) return m_peer.CheckPeer(rec->priv);
  return m_peer.SyncObj(handle, peer, mode);
}

uint32_t CMVNode::ObjRequest(uint32_t handle, uint32_t method, const void* data, uint32_t size, uint32_t param) {
  MV_NODE_OBJECT* rec = ObjOf(handle);
  IMVClass* module = ClassOf(rec);
  // Returned when the handle has no live object or its class has no module; other values come from
  // the class itself.
  if (module == nullptr) return 5;
  return module->OnRequest(rec->priv, method, data, size, param);
}

uint32_t CMVNode::ObjAnswer(uint32_t handle, uint32_t error, const void* data, uint32_t size, uint32_t reply) {
  MV_NODE_OBJECT* rec = ObjOf(handle);
  IMVClass* module = ClassOf(rec);
  if (module == nullptr) return 5;
  return module->OnExtReply(rec->priv, error, data, size, reply);
}

// The return value says only whether both objects exist; the answer is in out. A peer record whose
// private index lies outside the peer table counts as synced without a stored id.
uint32_t CMVNode::ObjectSynced(uint32_t handle, uint32_t peer, uint32_t* out) {
  MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr) return 0;
  const uint32_t peerHandle = rec->cls == MV_CLASS_PEER ? handle : peer;
  const MV_NODE_OBJECT* tested = ObjOf(peerHandle);
  if (tested == nullptr) return 0;
  if (out != nullptr) {
    *out = tested->priv >= m_peer.PeerCount() ? 1 : (RidRead(rec, peerHandle) != 0 ? 1 : 0);
  }
  return 1;
}

uint32_t CMVNode::GetObjectInfo(uint32_t handle, uint32_t* cls, uint32_t* group, uint32_t* priv,
                                uint32_t* firstUnit) {
  const MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr) return 0;
  if (cls != nullptr) *cls = rec->cls;
  if (group != nullptr) *group = rec->group;
  if (priv != nullptr) *priv = rec->priv;
  // The head of the owned list, from which MCastNext can go on through the object's units.
  if (firstUnit != nullptr) {
    MV_LIST_NODE* n = rec->owned.head;
    *firstUnit = n != nullptr ? UnitHandle(mvNodeRecordOf<MV_MCAST>(n, offsetof(MV_MCAST, ownerLink))) : 0;
  }
  return 1;
}

// Index 0 is the word ObjAdd filled with the object's flags, and MCastSend reads two of its bits.
// The value replaces the whole word, so a caller who wants to keep bits must read them first.
uint32_t CMVNode::SetObjectField(uint32_t handle, uint32_t index, uint32_t value) {
  MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr || index > 1) return 0;
  (index == 0 ? rec->field0 : rec->field1) = value;
  return 1;
}

uint32_t CMVNode::GetObjectField(uint32_t handle, uint32_t index, uint32_t* out) {
  const MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr || index > 1 || out == nullptr) return 0;
  *out = index == 0 ? rec->field0 : rec->field1;
  return 1;
}

// Drops the group and all stored ids without leaving a member list or telling the class.
void CMVNode::ObjForget(MV_NODE_OBJECT* rec) {
  if (RecordInTable(rec) == 0) return;
  rec->group = 0;
  if (rec->ridMode == MV_RID_SINGLE) rec->ridSingle = 0;
  if ((rec->ridMode == MV_RID_PAIRS || rec->ridMode == MV_RID_ARRAY) && rec->rids != nullptr) {
    // Pairs take two words per entry and arrays one: a capacity of 8 clears 16 words or 8.
    std::memset(rec->rids, 0, sizeof(uint32_t) * rec->ridCap * (rec->ridMode == MV_RID_PAIRS ? 2 : 1));
  }
}

uint32_t CMVNode::ObjNotifyGroup(MV_NODE_OBJECT* rec, uint32_t p1) {
  if (RecordInTable(rec) == 0) return 0;
  return ObjNotify(HandleOf(rec), MV_NOTIFY_GROUP, p1, 0);
}

// The owner's operations.

uint32_t CMVNode::AddObject(const char* name, uint32_t cls, uint32_t group, uint32_t flags) {
  // The mutex is recursive, so a class called while it is held can use these operations again on
  // the same thread. Running is tested under the lock here and in the operations below.
  Guard guard(m_cs);
  return Running() ? ObjAdd(name, cls, group, flags, nullptr) : 0;
}

void CMVNode::DeleteObject(uint32_t handle) {
  Guard guard(m_cs);
  if (Running()) ObjDelete(handle);
}

// Searches after the given object, or from the start if the handle does not resolve. A walk that
// deletes objects must therefore fetch the next one first, or it begins again.
uint32_t CMVNode::NextObject(uint32_t handle, uint32_t cls) {
  Guard guard(m_cs);
  if (!Running()) return 0;
  const MV_NODE_OBJECT* from = ObjOf(handle);
  for (MV_LIST_NODE* n = from != nullptr ? from->link.next : m_objUsed.head; n != nullptr; n = n->next) {
    const MV_NODE_OBJECT* rec = ObjAt(n, offsetof(MV_NODE_OBJECT, link));
    if (rec->cls == cls) return HandleOf(rec);
  }
  return 0;
}

uint32_t CMVNode::FindObject(const char* name) {
  Guard guard(m_cs);
  return Running() ? ObjFind(name) : 0;
}

uint32_t CMVNode::GetObjectName(uint32_t handle, char* buffer, uint32_t size) {
  Guard guard(m_cs);
  return Running() ? ObjName(handle, buffer, size) : 0;
}

uint32_t CMVNode::GetObjectClass(uint32_t handle, uint32_t* out) {
  Guard guard(m_cs);
  // The null test is needed here, as GetObjectInfo takes a null output for one not wanted and
  // would still report success.
  return Running() && out != nullptr ? GetObjectInfo(handle, out, nullptr, nullptr, nullptr) : 0;
}

uint32_t CMVNode::GetObjectPrivate(uint32_t handle, uint32_t* out) {
  Guard guard(m_cs);
  return Running() && out != nullptr ? GetObjectInfo(handle, nullptr, nullptr, out, nullptr) : 0;
}

uint32_t CMVNode::GetObjectGroup(uint32_t handle, uint32_t* out) {
  Guard guard(m_cs);
  return Running() && out != nullptr ? GetObjectInfo(handle, nullptr, out, nullptr, nullptr) : 0;
}

// Moves an object to another group, or out of any group with 0. An unknown group is refused before
// anything changes.
uint32_t CMVNode::SetObjectGroup(uint32_t handle, uint32_t group) {
  Guard guard(m_cs);
  if (!Running()) return 0;
  MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr) return 0;
  if (rec->group == group) return 1;
  MV_NODE_OBJECT* g = ObjOf(group);
  if (group != 0 && g == nullptr) return 0;
  const uint32_t old = rec->group;
  ObjGroupDetach(rec);
  // Targets are worked out when a unit is allocated or retargeted, so units kept from the old
  // group would go on sending to its members. They are gone even if the move fails below.
  MCastFreeAll(handle);
  rec->group = group;
  if (group == 0) return 1;
  // The object itself must be ruled out here, because ObjGroupAttach counts that case as success.
  if ((g->cls == MV_CLASS_PEER || g->cls == MV_CLASS_GROUP) && g != rec && ObjGroupAttach(rec, group) != 0) {
    return 1;
  }
  // Back into the old group, so the record and the member lists agree.
  rec->group = old;
  ObjGroupAttach(rec, old);
  return 0;
}

uint32_t CMVNode::SyncObject(uint32_t handle, uint32_t peer, uint32_t mode) {
  Guard guard(m_cs);
  return Running() ? ObjSync(handle, peer, mode) : 0;
}

uint32_t CMVNode::ObjectRequest(uint32_t handle, uint32_t method, const void* data, uint32_t size,
                                uint32_t param) {
  Guard guard(m_cs);
  // A node that is not running answers 1, as against the 5 ObjRequest gives for a handle without
  // an object.
  return Running() ? ObjRequest(handle, method, data, size, param) : 1;
}

uint32_t CMVNode::ObjectReply(uint32_t handle, uint32_t error, const void* data, uint32_t size, uint32_t reply) {
  Guard guard(m_cs);
  return Running() ? ObjAnswer(handle, error, data, size, reply) : 0;
}
