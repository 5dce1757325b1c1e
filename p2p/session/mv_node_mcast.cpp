// Multicast units: one message to many peers, with a result per target and
// the owner class told of acknowledgements, discards and time-outs.
#include <algorithm>
#include <cstring>
#include <new>

#include "p2p/session/mv_node.h"
#include "p2p/transport/mv_handle.h"
#include "p2p/transport/mv_log.h"

namespace {
// Modes of a target list. In and not-in filter the members of the owner's group by the caller's
// list, and 255 marks a unit whose targets came from the owner's group because no list was given.
constexpr uint8_t kModeList = 0;
constexpr uint8_t kModeIn = 1;
constexpr uint8_t kModeNotIn = 2;
constexpr uint8_t kModeOwner = 255;
// With this bit MCastSend only counts failures: results, the done count and the pending list stay
// as they were.
constexpr uint32_t kSendLocal = 4;

// A unit sits in several lists at once through link, pendingLink and ownerLink, so the offset must
// be that of the link the list was built from.
MV_MCAST* UnitAt(MV_LIST_NODE* n, size_t offset) { return mvNodeRecordOf<MV_MCAST>(n, offset); }
}  // namespace

// A handle counts only if its index is in range, its check word matches and the unit is on the
// used list. Release renews the check word, so a handle from an earlier use gives null and not the
// slot's next unit.
MV_MCAST* CMVNode::UnitOf(uint32_t unit) {
  const uint32_t i = mvHandleIndex(unit);
  if (m_units == nullptr || i >= m_unitMax) return nullptr;
  MV_MCAST* u = &m_units[i];
  return u->check == mvHandleCheck(unit) && u->link.owner == &m_unitUsed ? u : nullptr;
}

uint32_t CMVNode::UnitHandle(const MV_MCAST* u) const {
  return mvHandleMake(static_cast<uint32_t>(u - m_units), u->check);
}

// The array grows in whole steps and is not shrunk. A list that is too long or a failed allocation
// returns 0 with the old targets and count untouched.
uint32_t CMVNode::UnitSetTargets(MV_MCAST* u, const uint32_t* targets, uint32_t count) {
  if (count > MV_MCAST_TARGET_MAX) return 0;
  if (count > u->capacity) {
    // Rounds up to a full step: were the step 8, then 9 targets would get (9 + 7) / 8 * 8 = 16
    // slots.
    const uint32_t cap = (count + MV_MCAST_TARGET_STEP - 1) / MV_MCAST_TARGET_STEP * MV_MCAST_TARGET_STEP;
    auto* grown = new (std::nothrow) uint32_t[cap]();
    if (grown == nullptr) return 0;
    if (u->targets != nullptr) std::copy_n(u->targets, u->capacity, grown);
    delete[] u->targets;
    u->targets = grown;
    u->capacity = static_cast<uint16_t>(cap);
  }
  if (count != 0) std::copy_n(targets, count, u->targets);
  u->count = static_cast<uint16_t>(count);
  return 1;
}

// Results are sized by the capacity of the target array, not by its count, so a position in
// targets is also the position in results. The slots come back zeroed. A capacity of 0 succeeds
// with a null array, which is why readers test results for null.
uint32_t CMVNode::UnitFitResults(MV_MCAST* u) {
  if (u->results != nullptr && u->resultCap == u->capacity) {
    std::memset(u->results, 0, sizeof(MV_MCAST_RESULT) * u->resultCap);
    return 1;
  }
  // Pointer and size are cleared before the allocation, so a failure leaves an empty array and not
  // a freed pointer.
  delete[] u->results;
  u->results = nullptr;
  u->resultCap = 0;
  if (u->capacity == 0) return 1;
  u->results = new (std::nothrow) MV_MCAST_RESULT[u->capacity]();
  if (u->results == nullptr) return 0;
  u->resultCap = u->capacity;
  return 1;
}

// Builds the list in m_scratch and then copies it into the unit. Without a caller's list the
// choice goes to the members of the owner's group, then to a peer the owner is grouped under, then
// to the owner itself if it is a group or peer; else it fails. Owner 0 keeps the unit's present
// owner. The owner link changes only after the targets are stored, so a failure leaves it alone.
uint32_t CMVNode::UnitResolve(MV_MCAST* u, uint32_t owner, const uint32_t* targets, uint32_t count,
                              uint8_t* mode) {
  const uint32_t ownerHandle = owner != 0 ? owner : u->owner;
  MV_NODE_OBJECT* o = ObjOf(ownerHandle);
  if (o == nullptr) return 0;
  const MV_NODE_OBJECT* g = o->group != 0 ? ObjOf(o->group) : nullptr;
  const bool groupIsGroup = g != nullptr && g->cls == MV_CLASS_GROUP;
  std::vector<uint32_t>& list = m_scratch;
  list.clear();
  // Asks twice, first with a null buffer for the number and then for the handles. The last resize
  // follows the number the second call reports.
  auto members = [&](const MV_NODE_OBJECT* grp) {
    uint32_t n = 0;
    if (m_group.MemberPeers(grp->priv, nullptr, &n) == 0) return false;
    list.resize(n);
    if (n != 0 && m_group.MemberPeers(grp->priv, list.data(), &n) == 0) return false;
    list.resize(n);
    return true;
  };
  if (targets == nullptr || count == 0) {
    if (groupIsGroup) {
      if (!members(g)) return 0;
      *mode = kModeOwner;
    } else if (g != nullptr && g->cls == MV_CLASS_PEER) {
      list.push_back(o->group);
      *mode = kModeOwner;
    } else if (o->cls == MV_CLASS_GROUP) {
      if (!members(o)) return 0;
    } else if (o->cls == MV_CLASS_PEER) {
      list.push_back(ownerHandle);
    } else {
      return 0;
    }
  } else if (!groupIsGroup) {
    // There are no members to filter here, so in and not-in fall back to the plain list, and the
    // mode is set to match what was really used.
    list.assign(targets, targets + count);
    *mode = kModeList;
  } else if (*mode == kModeIn || *mode == kModeNotIn) {
    if (!members(g)) return 0;
    const bool keepIn = *mode == kModeIn;
    // A member goes when its presence in the list differs from keepIn. With members A, B, C and
    // the list B, in leaves B and not-in leaves A and C. A listed handle that is no member is not
    // added.
    std::erase_if(list, [&](uint32_t m) { return (std::find(targets, targets + count, m) != targets + count) != keepIn; });
  } else {
    list.assign(targets, targets + count);
  }
  if (UnitSetTargets(u, list.data(), static_cast<uint32_t>(list.size())) == 0) return 0;
  if (owner != 0) {
    if (u->ownerLink.owner != nullptr) mvListRemove(u->ownerLink.owner, &u->ownerLink);
    mvListAppend(&o->owned, &u->ownerLink);
    u->owner = owner;
  }
  return 1;
}

// The head of the free list stays there until targets and results are in place, so a failure has
// nothing to put back. Returns the new handle, or 0.
uint32_t CMVNode::MCastAlloc(uint32_t owner, uint16_t method, uint8_t prio, const uint32_t* targets, uint32_t count,
                             uint8_t mode, uint32_t timeoutSec, uint32_t value) {
  MV_LIST_NODE* head = m_unitFree.head;
  MV_MCAST* u = head != nullptr ? UnitAt(head, offsetof(MV_MCAST, link)) : nullptr;
  if (u == nullptr || static_cast<uint32_t>(u - m_units) >= m_unitMax) {
    mvLogOut(0, "Node: Alloc mcast: No free mcast unit!");
    return 0;
  }
  uint8_t resolved = mode;
  if (UnitResolve(u, owner, targets, count, &resolved) == 0) {
    mvLogOut(0, "Node: Alloc mcast: Attach object failed!");
    return 0;
  }
  if (UnitFitResults(u) == 0) {
    // UnitResolve has already linked the unit to its owner. Without this step a free unit would
    // stay on the owned list and MCastFreeAll would release it a second time.
    if (u->ownerLink.owner != nullptr) mvListRemove(u->ownerLink.owner, &u->ownerLink);
    u->owner = 0;
    mvLogOut(0, "Node: Alloc mcast: Attach result list failed!");
    return 0;
  }
  mvListRemove(&m_unitFree, &u->link);
  // Must come before UnitHandle, which builds the new handle from this word.
  mvCheckWordRenew(&u->check);
  u->done = 0;
  u->method = method;
  u->prio = prio;
  u->mode = resolved;
  // Kept in passes of MCastTimeout, ten to the second: 3 seconds become 30. The bound keeps the
  // product within 32 bits, as 429496728 * 10 = 4294967280 still fits; longer times mean no
  // time-out. With 0 seconds the unit is due on the first pass after a send.
  u->timeout = timeoutSec < 429496729u ? timeoutSec * 10 : MV_MCAST_NO_TIMEOUT;
  u->counter = 0;
  u->value = value;
  mvListAppend(&m_unitUsed, &u->link);
  return UnitHandle(u);
}

// Takes the unit out of its owner's, the pending and the used list. The target array is kept for
// the next use, the results only up to MV_MCAST_KEEP_RESULTS entries. Callers see a release made
// inside a callback by UnitOf no longer returning the same unit.
void CMVNode::UnitRelease(MV_MCAST* u) {
  if (u->resultCap > MV_MCAST_KEEP_RESULTS) {
    delete[] u->results;
    u->results = nullptr;
    u->resultCap = 0;
  }
  if (u->ownerLink.owner != nullptr) mvListRemove(u->ownerLink.owner, &u->ownerLink);
  u->owner = 0;
  u->count = 0;
  u->done = 0;
  mvCheckWordRenew(&u->check);
  mvListRemove(&m_unitPending, &u->pendingLink);
  mvListRemove(&m_unitUsed, &u->link);
  mvListAppend(&m_unitFree, &u->link);
}

void CMVNode::MCastFree(uint32_t unit) {
  if (MV_MCAST* u = UnitOf(unit)) UnitRelease(u);
}

// Starts from the head each round, because UnitRelease takes the unit off this very list; the loop
// ends when it is empty.
uint32_t CMVNode::MCastFreeAll(uint32_t handle) {
  MV_NODE_OBJECT* rec = ObjOf(handle);
  if (rec == nullptr) return 0;
  while (MV_LIST_NODE* n = rec->owned.head) UnitRelease(UnitAt(n, offsetof(MV_MCAST, ownerLink)));
  return 1;
}

// Sends to all stored targets, or to single alone if that is not 0. Returns how many tried targets
// failed, so 0 is success, and 0xFFFFFFFF if the unit or its owner index is invalid or no target
// could be tried.
uint32_t CMVNode::MCastSend(uint32_t unit, uint16_t sub, const void* data, uint32_t size, uint32_t single,
                            uint32_t flags) {
  MV_MCAST* u = UnitOf(unit);
  if (u == nullptr || mvHandleIndex(u->owner) >= m_objMax) return 0xFFFFFFFFu;
  u->counter = 0;
  const MV_NODE_OBJECT* owner = &m_objs[mvHandleIndex(u->owner)];
  // Two bits of the owner's field0 add socket flags to each send of its units, on top of the
  // caller's flags.
  if ((owner->field0 & 0x40000) != 0) flags |= MV_SOCK_SEND_FLAG0;
  if ((owner->field0 & 0x80000) != 0) flags |= MV_SOCK_SEND_FLAG3;
  const bool local = (flags & kSendLocal) != 0;

  MV_SOCK_IO io{};
  io.uTag = unit;
  io.uMethod = u->method;
  io.usSub = sub;
  io.uValue = u->value;
  io.uSize = size;
  io.pData = static_cast<uint8_t*>(const_cast<void*>(data));
  const uint32_t* targets = single != 0 ? &single : u->targets;
  const uint32_t count = single != 0 ? 1 : u->count;
  uint32_t sent = 0, failed = 0, tried = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t target = targets[i];
    const uint32_t priv = PeerPriv(target);
    // A target without a private peer index is passed over: it counts neither as tried nor as
    // failed, and its result is not touched.
    if (priv == MV_PRIV_NONE) continue;
    ++tried;
    // Read anew for each target, since the id stored for the owner is kept per peer.
    io.ulObject = RidRead(owner, target);
    io.uPrio = u->prio;
    io.uRemain = 0;
    const int32_t r = m_peer.Send(priv, &io, flags, local ? 1 : 0);
    if (r <= 0) ++failed;
    if (local) continue;
    if (r > 0) ++sent;
    // Looked up by handle, because with single the loop index is 0 wherever the target stands in
    // the list. A single target outside the list is sent to but has no result slot.
    const uint32_t* slot = std::find(u->targets, u->targets + u->count, target);
    if (u->results == nullptr || slot == u->targets + u->count) continue;
    MV_MCAST_RESULT& res = u->results[slot - u->targets];
    res.iAnswer = r;
    res.uRemain = r > 0 ? io.uRemain : 0;
    // Adds up over repeated sends until the results are cleared, while iAnswer and uRemain
    // describe the last send only.
    if (r > 0) res.uSent += static_cast<uint32_t>(r);
  }
  if (local) return tried != 0 ? failed : 0xFFFFFFFFu;
  // Targets that got nothing count as done at once, as no acknowledgement is due from them. With
  // five targets and three sent, done starts at 2 and three acknowledgements bring it to 5.
  u->done = static_cast<uint16_t>(u->count > sent ? u->count - sent : 0);
  if (sent == 0) return failed != 0 ? failed : 0xFFFFFFFFu;
  mvListAppend(&m_unitPending, &u->pendingLink);
  return failed;
}

// Books an acknowledgement from one peer and tells the owner's class. The owner argument holds the
// peer index in its upper half and must be zero below: 0x00050000 is peer index 5. Returns 1 if
// unit and owning object are valid, even when that object's class has no module.
uint32_t CMVNode::MCastSent(uint32_t method, uint32_t bytes, uint32_t unit, uint32_t owner) {
  if ((owner & 0xFFFF) != 0 || (owner >> 16) >= m_peer.PeerCount()) return 0;
  const uint32_t peer = m_peer.PeerObject(owner >> 16);
  if (peer == 0) return 0;
  // Without a unit there is nothing to book; for methods 1 and 2 the peer's own class is told
  // instead.
  if (unit == 0) {
    if (method == 1 || method == 2) {
      MV_NODE_OBJECT* p = ObjOf(peer);
      if (IMVClass* module = ClassOf(p)) module->OnHandle(p->priv, MV_MCAST_EVENT_ACK, nullptr, 0, peer);
    }
    return 0;
  }
  MV_MCAST* u = UnitOf(unit);
  if (u == nullptr) return 0;
  // The class is handed a copy, which outlives the result array if the class releases the unit
  // during the call. It stays zero if the peer is not a target.
  MV_MCAST_RESULT copy{};
  const uint32_t* slot = std::find(u->targets, u->targets + u->count, peer);
  if (slot != u->targets + u->count) {
    if (u->results != nullptr) {
      MV_MCAST_RESULT& res = u->results[slot - u->targets];
      res.uAcked += bytes;
      copy = res;
    }
    // Stops at the 16-bit limit, as a wrap to 0 would make a finished unit look unfinished.
    if (u->done < 65535) ++u->done;
  }
  MV_NODE_OBJECT* o = ObjOf(u->owner);
  if (o == nullptr) {
    UnitRelease(u);
    return 0;
  }
  IMVClass* module = ClassOf(o);
  if (module == nullptr) return 1;
  // This call names the peer; once done reaches the target count, a second call with peer 0 marks
  // the end. An answer of 1 releases the unit, but for the first call only while other targets are
  // still open.
  const uint32_t first = module->OnHandle(o->priv, MV_MCAST_EVENT_ACK, &copy, unit, peer);
  // The class may have freed or reused the unit.
  if (UnitOf(unit) != u) return 1;
  if (u->done < u->count) {
    if (first == 1) UnitRelease(u);
    return 1;
  }
  const uint32_t last = module->OnHandle(o->priv, MV_MCAST_EVENT_ACK, &copy, unit, 0);
  if (UnitOf(unit) != u) return 1;
  // Off the pending list the unit can no longer time out. Unless the class answers 1 it stays
  // allocated and can be sent again.
  mvListRemove(&m_unitPending, &u->pendingLink);
  if (last == 1) UnitRelease(u);
  return 1;
}

// Reports a discarded message to the owner's class, which decides by answering 1 whether the unit
// is released. A unit whose owner is gone is released without asking.
uint32_t CMVNode::SockDelete(uint32_t unit) {
  MV_MCAST* u = UnitOf(unit);
  if (u == nullptr) return 0;
  mvLogOut(3, "CMVNode::SockDelete: uHandle=%u", unit);
  MV_NODE_OBJECT* o = ObjOf(u->owner);
  if (o == nullptr) {
    UnitRelease(u);
    return 0;
  }
  if (IMVClass* module = ClassOf(o)) {
    const uint32_t r = module->OnHandle(o->priv, MV_MCAST_EVENT_DISCARD, nullptr, unit, 0);
    if (r == 1 && UnitOf(unit) == u) UnitRelease(u);
  }
  return 1;
}

// One tick for the pending units. The first loop only counts and collects, the second calls the
// classes, because a callback may change the list the first loop walks.
void CMVNode::MCastTimeout() {
  // By handle: a class answering one unit may free others.
  std::vector<uint32_t>& due = m_scratch;
  due.clear();
  for (MV_LIST_NODE* n = m_unitPending.head; n != nullptr; n = n->next) {
    MV_MCAST* u = UnitAt(n, offsetof(MV_MCAST, pendingLink));
    if (u->timeout != MV_MCAST_NO_TIMEOUT && ++u->counter >= u->timeout) due.push_back(UnitHandle(u));
  }
  // The handles leave m_scratch before any callback, since allocating or retargeting a unit there
  // makes UnitResolve clear and refill that buffer.
  std::vector<uint32_t> handles;
  handles.swap(due);
  for (const uint32_t unit : handles) {
    MV_MCAST* u = UnitOf(unit);
    // An earlier callback in this loop may have released or reset this unit.
    if (u == nullptr || u->pendingLink.owner != &m_unitPending) continue;
    MV_NODE_OBJECT* o = ObjOf(u->owner);
    IMVClass* module = ClassOf(o);
    const uint32_t r = module != nullptr ? module->OnHandle(o->priv, MV_MCAST_EVENT_TIMEOUT, nullptr, unit, 0) : 0;
    if (UnitOf(unit) != u) continue;
    // Done even if the class keeps the unit, so one send gives at most one time-out.
    mvListRemove(&m_unitPending, &u->pendingLink);
    u->counter = 0;
    if (r == 1) UnitRelease(u);
  }
  handles.clear();
  // Hands the grown buffer back, so later passes can reuse its memory.
  handles.swap(m_scratch);
}

// Only mode 0 is accepted. The owner stays, a null or empty list falls back to the owner's group
// or the owner itself, and old results are zeroed because their positions belong to the former
// list.
uint32_t CMVNode::MCastRetarget(uint32_t unit, const uint32_t* targets, uint32_t count, uint32_t mode) {
  MV_MCAST* u = UnitOf(unit);
  if (mode != 0 || u == nullptr) return 0;
  uint8_t resolved = 0;
  if (UnitResolve(u, 0, targets, count, &resolved) == 0) return 0;
  u->mode = resolved;
  return UnitFitResults(u);
}

// The unit stays allocated with its targets but stops waiting for answers. A value other than 0 in
// the second argument makes the call do nothing.
void CMVNode::MCastReset(uint32_t unit, uint32_t zero) {
  MV_MCAST* u = UnitOf(unit);
  if (zero != 0 || u == nullptr) return;
  if (u->results != nullptr) std::memset(u->results, 0, sizeof(MV_MCAST_RESULT) * u->resultCap);
  mvListRemove(&m_unitPending, &u->pendingLink);
}

// Walks the owned list, so it reaches only units of the same object. Direction 0 goes forward,
// other values back, and 0 is returned at either end.
uint32_t CMVNode::MCastNext(uint32_t unit, uint32_t direction) {
  MV_MCAST* u = UnitOf(unit);
  if (u == nullptr) return 0;
  MV_LIST_NODE* n = direction == 0 ? u->ownerLink.next : u->ownerLink.prev;
  return n != nullptr ? UnitHandle(UnitAt(n, offsetof(MV_MCAST, ownerLink))) : 0;
}

// The count goes in as room and comes out as the number copied. Five targets with room for three
// give the first three and still return 1, so a full buffer may mean there are more.
uint32_t CMVNode::MCastGetPeer(uint32_t unit, uint32_t* handles, uint32_t* count) {
  MV_MCAST* u = UnitOf(unit);
  if (u == nullptr || count == nullptr) return 0;
  const uint32_t n = u->targets != nullptr ? std::min<uint32_t>(*count, u->count) : 0;
  if (n != 0 && handles == nullptr) return 0;
  if (n != 0) std::copy_n(u->targets, n, handles);
  *count = n;
  return 1;
}

// Mode 0 reads the handles and gives a result for each, zeroed for a peer that is not a target.
// Mode 1 writes the handles itself: the targets whose last send brought no positive answer, up to
// the room in count.
uint32_t CMVNode::MCastGetResult(uint32_t unit, uint32_t* handles, MV_MCAST_RESULT* results, uint32_t* count,
                                 uint32_t mode) {
  MV_MCAST* u = UnitOf(unit);
  if (u == nullptr || handles == nullptr || count == nullptr) return 0;
  const uint32_t* end = u->targets + u->count;
  if (mode == 0) {
    if (results == nullptr) return 0;
    if (u->results == nullptr) {
      *count = 0;
      return 1;
    }
    for (uint32_t i = 0; i < *count; ++i) {
      const uint32_t* slot = std::find(static_cast<const uint32_t*>(u->targets), end, handles[i]);
      results[i] = slot != end ? u->results[slot - u->targets] : MV_MCAST_RESULT{};
    }
    return 1;
  }
  if (mode != 1) return 0;
  uint32_t out = 0;
  for (uint32_t j = 0; j < u->count && out < *count; ++j) {
    const MV_MCAST_RESULT entry = u->results != nullptr ? u->results[j] : MV_MCAST_RESULT{};
    // Without a result array the entry is zero, so targets not yet sent to are listed as well.
    if (entry.iAnswer >= 1) continue;
    handles[out] = u->targets[j];
    if (results != nullptr) results[out] = entry;
    ++out;
  }
  *count = out;
  return 1;
}

// Outputs may be null. If the owner is gone, its stored handle is still given but its private
// index reads MV_PRIV_NONE.
uint32_t CMVNode::MCastGetInfo(uint32_t unit, uint32_t* owner, uint32_t* method, uint32_t* ownerPriv,
                               uint32_t* value) {
  MV_MCAST* u = UnitOf(unit);
  if (u == nullptr) return 0;
  if (owner != nullptr) *owner = u->owner;
  if (method != nullptr) *method = u->method;
  if (ownerPriv != nullptr) {
    const MV_NODE_OBJECT* o = ObjOf(u->owner);
    *ownerPriv = o != nullptr ? o->priv : MV_PRIV_NONE;
  }
  if (value != nullptr) *value = u->value;
  return 1;
}
