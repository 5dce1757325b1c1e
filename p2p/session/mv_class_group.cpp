// The group class's records and the node's calls into it: adding and deleting
// group objects, attached objects, peer state changes, notifies, units and
// received messages.
#include "p2p/session/mv_class_group.h"

#include <new>

#include "p2p/session/mv_class_proc.h"
#include "p2p/session/mv_node.h"
#include "p2p/transport/mv_trace.h"

// Runs a table of group slots whose size is fixed at initialisation; the slot index handed out
// when a group is added is the key the node passes back later. Calls that carry an index give up
// if that slot is free. Events drive the member list: an attached object or a returning peer
// starts syncs, a lost peer is forgotten and sometimes removed, and a received message is read
// into one shared buffer and passed on by method number. Sends that fail leave work bits, and the
// timer starts the next pass over the groups.
uint32_t CMVClassGroup::Initialize(uint64_t, IMVClassProc* proc, uint32_t count, uint32_t classParam) {
  Clean();
  if (proc != nullptr) m_proc = proc;
  m_textMode = classParam;
  try {
    m_recv.assign(MV_GROUP_SEND_BUFFER, 0);
    m_send.assign(MV_GROUP_SEND_BUFFER, 0);
    // The table is not resized until the next Clean, so Group pointers stay valid and PrivOf can
    // turn a slot's address back into its index.
    m_groups = std::vector<Group>(count);
  } catch (const std::bad_alloc&) {
    // A failed allocation leaves nothing half built: with an empty table GroupOf gives null for
    // whatever index comes in.
    Clean();
    return 0;
  }
  if (m_proc != nullptr) m_proc->SetClassTimer(MV_CLASS_GROUP, 1);
  return 1;
}

void CMVClassGroup::Clean() {
  m_groups.clear();
  m_groups.shrink_to_fit();
  m_recv.clear();
  m_recv.shrink_to_fit();
  m_send.clear();
  m_send.shrink_to_fit();
}

CMVClassGroup::Group* CMVClassGroup::GroupOf(uint32_t priv) {
  return priv < m_groups.size() && m_groups[priv].used ? &m_groups[priv] : nullptr;
}

const CMVClassGroup::Group* CMVClassGroup::GroupOf(uint32_t priv) const {
  return priv < m_groups.size() && m_groups[priv].used ? &m_groups[priv] : nullptr;
}

// Copies the handles out, so callers loop over a snapshot and not over the linked list. Links that
// have no object handle are left out, and without a node the result is empty.
std::vector<uint32_t> CMVClassGroup::Attached(const Group& g) const {
  std::vector<uint32_t> out;
  if (m_node == nullptr) return out;
  for (const MV_LIST_NODE* n = g.attached.head; n != nullptr; n = n->next) {
    if (const uint32_t h = m_node->ObjectOfMember(n); h != 0) out.push_back(h);
  }
  return out;
}

// Takes the lowest free slot. Returns 0 when the table is full or the hash cannot be allocated;
// priv is written on success only.
uint32_t CMVClassGroup::OnAdd(uint32_t handle, uint32_t group, uint32_t flags, uint32_t* priv) {
  for (uint32_t i = 0; i < m_groups.size(); ++i) {
    if (m_groups[i].used) continue;
    Group& g = m_groups[i];
    m_own = m_proc != nullptr ? m_proc->SelfObject() : 0;
    g = Group{};
    if ((flags & MV_GROUP_HASHED) != 0) {
      // Allocated before used is set, so a failure here leaves the slot free for the next add.
      g.hash.reset(new (std::nothrow) std::array<std::vector<Member*>, 32>());
      if (g.hash == nullptr) return 0;
    }
    g.used = true;
    g.state = 1;
    g.object = handle;
    g.home = group;
    g.flags = flags;
    mvListInit(&g.attached);
    *priv = i;
    return 1;
  }
  return 0;
}

void CMVClassGroup::OnDelete(uint32_t priv) {
  Group* g = GroupOf(priv);
  if (g == nullptr) return;
  // The links are passed in by the node and are not freed here. They are unhooked and zeroed so
  // that none still points into the list that the reset below wipes.
  while (MV_LIST_NODE* n = g->attached.head) {
    mvListRemove(&g->attached, n);
    *n = MV_LIST_NODE{};
  }
  m_groups[priv] = Group{};
}

// The link joins the list first. If it has no object handle yet, the call still succeeds but
// nothing is synced or notified.
uint32_t CMVClassGroup::AttachObject(uint32_t priv, MV_LIST_NODE* link) {
  Group* g = GroupOf(priv);
  if (g == nullptr) return 0;
  mvListAppend(&g->attached, link);
  const uint32_t object = m_node != nullptr ? m_node->ObjectOfMember(link) : 0;
  if (object == 0) return 1;
  for (auto& m : g->members) {
    if (m.get() != g->self) SyncAt(*g, m.get(), object, true);
  }
  m_proc->ObjNotify(object, MV_NOTIFY_GROUP, g->designated, 0);
  return 1;
}

uint32_t CMVClassGroup::DetachObject(uint32_t priv, MV_LIST_NODE* link) {
  Group* g = GroupOf(priv);
  if (g == nullptr) return 0;
  // The handle is looked up while the link is still attached; the notify, the syncs and the
  // clean-up of retries below all need it.
  const uint32_t object = m_node != nullptr ? m_node->ObjectOfMember(link) : 0;
  if (object != 0) {
    m_proc->ObjNotify(object, MV_NOTIFY_GROUP, 0, 0);
    for (auto& m : g->members) {
      if (m.get() != g->self && m->peer != 0) m_proc->SyncObject(object, m->peer, 0);
    }
    // The object goes: no retry of it stays behind.
    for (auto& m : g->members) std::erase_if(m->syncs, [&](const Pending& p) { return p.handle == object; });
  }
  mvListRemove(&g->attached, link);
  return 1;
}

// Applies one peer's change to each group that has it as a member. Returns 0 if the peer has no
// name, and 1 otherwise, even when no group knows it.
uint32_t CMVClassGroup::PeerState(uint32_t peer, uint32_t online, uint32_t dropped) {
  const std::string name = NameOf(peer);
  if (name.empty()) return 0;
  for (Group& g : m_groups) {
    if (!g.used) continue;
    Member* m = MemberFind(g, name);
    if (m == nullptr) continue;
    // Set before MemberMove, which reads the peer's current address through this handle to find
    // the member's place in the order.
    m->peer = peer;
    if (online != 0 && dropped == 0) {
      MemberMove(g, m);
      if (m != g.self) {
        SyncAt(g, m, g.object, true);
        for (const uint32_t o : Attached(g)) SyncAt(g, m, o, true);
      }
      continue;
    }
    const bool drop = (g.flags & MV_GROUP_DROP_OFFLINE) != 0;
    // Origin 1 means the member came by its own join request alone. If such a peer drops, it is
    // announced as gone and freed below. With origin 3 (1 | 2, also named in a list from the home
    // peer) it stays, unless the group has MV_GROUP_DROP_OFFLINE.
    if ((dropped != 0 && m->origin == 1) || drop) {
      // Both updates go out while the member is still in the list, because MemberFree deletes the
      // record.
      UpdateBroadcast(g, m, 0);
      UpdateToMember(g, m, 0);
    }
    ForgetAt(g, peer);
    if ((dropped != 0 || drop) && (m->origin == 1 || drop)) {
      MemberFree(g, m);
    } else {
      // The member stays in the list under its name without a handle. PeerState fills the handle
      // in again when the peer returns.
      m->peer = 0;
    }
  }
  return 1;
}

void CMVClassGroup::ForgetAt(Group& g, uint32_t peer) {
  if (m_node == nullptr) return;
  m_node->RemoteIdSet(g.object, 0, peer);
  for (const uint32_t o : Attached(g)) m_node->RemoteIdSet(o, 0, peer);
}

uint32_t CMVClassGroup::OnExtReply(uint32_t priv, uint32_t error, const void*, uint32_t, uint32_t reply) {
  Group* g = GroupOf(priv);
  if (g == nullptr) return 6;
  // The upper half of the tag is the request number: 0x220000 >> 16 is 0x22, which is 34,
  // MV_METH_GROUP_SETPEER. Other replies get 4, and an unknown group gets 6.
  if ((reply >> 16) != (MV_GROUP_PEER_REPLY >> 16)) return 4;
  if (error != 0) g->designated = 0;
  return 0;
}

uint32_t CMVClassGroup::OnHandle(uint32_t priv, uint32_t event, const MV_MCAST_RESULT*, uint32_t, uint32_t peer) {
  if (peer == 0) return 1;
  if (Group* g = GroupOf(priv); g != nullptr && event == MV_MCAST_EVENT_ACK) SendMaskInst(*g);
  return 0;
}

uint32_t CMVClassGroup::OnReceive(uint32_t priv, uint32_t prio, uint32_t, uint32_t, uint32_t mode, uint32_t peer) {
  Group* g = GroupOf(priv);
  if (mode != 0 || g == nullptr || m_proc == nullptr || m_recv.empty()) return 0;
  // 0xFFFF matches no case below, so a method that PeerReceive leaves unset falls through to
  // default.
  uint32_t p = prio, object = g->object, method = 0xFFFF, sub = 0, value = 0;
  // The size passed is one less than the buffer, which Initialize filled with zeros, so a zero
  // byte remains behind the longest message.
  const int32_t got = m_proc->PeerReceive(peer, &p, &object, &method, &sub, &value, nullptr, m_recv.data(),
                                          MV_GROUP_SEND_BUFFER - 1, 0);
  if (got <= 0) return 0;
  const auto n = static_cast<uint32_t>(got);
  switch (method) {
    case MV_GROUP_METH_REF_REQUEST:
      RecvRefRequest(*g, m_recv.data(), n, peer);
      break;
    case MV_GROUP_METH_REF_REPLY:
      RecvRefReply(*g, sub, m_recv.data(), n, peer);
      break;
    case MV_GROUP_METH_REF_UPDATE:
      RecvRefUpdate(*g, m_recv.data(), n, peer);
      break;
    case MV_GROUP_METH_PEER_EVENT:
      RecvPeerEvent(*g, m_recv.data(), n, peer);
      break;
    default:
      break;
  }
  // A message with an unknown method also returns 1: it has been read from the peer and is
  // dropped.
  return 1;
}

uint32_t CMVClassGroup::OnDisp(uint32_t priv, uint32_t flags) {
  Group* g = GroupOf(priv);
  if (g == nullptr) return 0;
  if ((flags & 1) != 0) SyncOneObject(*g, nullptr, true);
  // RecvPeerEvent asks for this bit after a new designated peer is set; the attached objects are
  // then told its handle.
  if ((flags & 2) != 0) {
    for (const uint32_t o : Attached(*g)) m_proc->ObjNotify(o, MV_NOTIFY_GROUP, g->designated, 0);
  }
  return 0;
}

void CMVClassGroup::OnNotify(uint32_t priv, uint32_t code, uint32_t p1, uint32_t p2) {
  Group* g = GroupOf(priv);
  if (g == nullptr) return;
  if (code == MV_NOTIFY_DELETED) {
    // Action 0 is a leave request, the counterpart of the join sent further down. A group without
    // a home peer has nobody to tell.
    if (g->home != 0) SendRefRequest(*g, 0);
    return;
  }
  if (code != MV_NOTIFY_REMOTE_ID || p2 != 1) return;
  const bool master = (g->flags & MV_GROUP_MASTER) != 0;
  // The home peer now has an id for the group, so the join can go out. If it finds no room, work
  // bit 1 records that it is still owed.
  if (!master && g->home == p1 && SendRefRequest(*g, 1) == 0) g->work |= 1;
  if ((g->flags & MV_GROUP_FORWARD) != 0) {
    if (Member* m = MemberOfPeer(*g, p1); m != nullptr && (m->origin & 4) != 0) UpdateToMember(*g, m, 1);
  }
  // Passes the designated peer on to p1 if this group has no home or p1 is the home. Bit 64 marks
  // a peer event that could not be sent, as in RecvRefRequest.
  if (!master && (g->state & 2) != 0 && g->designated != 0 && (g->home == 0 || g->home == p1)) {
    if (Member* m = MemberOfPeer(*g, p1); m != nullptr && SendPeerEvent(*g, m) == 0) SetWork(*g, m, 64);
  }
}

void CMVClassGroup::OnTimer(uint32_t seconds) {
  m_seconds = seconds;
  DispAll();
}

uint32_t CMVClassGroup::GroupPeer(uint32_t priv) const {
  const Group* g = GroupOf(priv);
  // 0 stands both for an unknown group and for a group without a designated peer.
  return g != nullptr ? g->designated : 0;
}

std::vector<CMVClassGroup::MemberView> CMVClassGroup::Members(uint32_t priv) const {
  std::vector<MemberView> out;
  if (const Group* g = GroupOf(priv)) {
    for (const auto& m : g->members) out.push_back(MemberView{m->name, m->peer, m->flags, m->origin, m->work});
  }
  return out;
}

uint32_t CMVClassGroup::WorkOf(uint32_t priv) const {
  const Group* g = GroupOf(priv);
  return g != nullptr ? g->work : 0;
}

uint32_t CMVClassGroup::WindowOf(uint32_t priv) const {
  const Group* g = GroupOf(priv);
  return g != nullptr ? g->window : 0;
}
