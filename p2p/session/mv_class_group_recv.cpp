// The group messages a node receives: join and leave requests at the master,
// member lists and updates at members, and peer events. Every entry of a
// member list is checked before any is applied.
#include <algorithm>
#include <cstring>

#include "p2p/session/mv_class_group.h"
#include "p2p/session/mv_class_proc.h"
#include "p2p/transport/mv_trace.h"
#include "p2p/transport/mv_wirestr.h"

namespace {
// Parses group messages and applies them to the member list. Each has a 16-byte head, whose first
// bytes carry the action or entry count, and names follow as length-prefixed strings. A join or
// leave changes the sender's own membership, a list or update from the home peer brings in other
// members, and a peer event changes the designated peer. After a membership change the affected
// objects are synced and the application gets a notice.
constexpr uint32_t kHead = 16;

uint32_t Get32(const uint8_t* p) {
  // Big-endian: bytes 00 00 01 02 give 258. Each byte is widened first, because shifting a
  // promoted int by 24 could reach the sign bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// The name at at: false when malformed, empty or 128 characters or more.
bool ReadName(const uint8_t* p, uint32_t n, uint32_t at, std::string* name, uint32_t* used) {
  // Checks that the four length bytes are present before reading them, and refuses a long name
  // before it is unpacked.
  if (at + 4 > n || Get32(p + at) >= MV_GROUP_NAME_MAX) return false;
  const char* s = mvWireStrUnpack(p + at, n - at, used);
  if (s == nullptr || s[0] == 0) return false;
  *name = s;
  return true;
}
}  // namespace

void CMVClassGroup::RecvRefRequest(Group& g, const uint8_t* p, uint32_t n, uint32_t sender) {
  if (n < kHead) return;
  const uint32_t action = p[0] != 0 ? 1 : 0;
  // Joins are handled by the master alone; a leave is accepted at other nodes as well.
  if (action != 0 && (g.flags & MV_GROUP_MASTER) == 0) return;
  // The name comes from the sender's handle and not from the message, so a peer can add or remove
  // only itself.
  const std::string name = NameOf(sender);
  if (name.empty()) return;
  GroupLog(g, "CMVClassGroup::RecvRefRequest, szName=%s, uStatus=%u", name.c_str(), m_proc->PeerStatus(sender));
  uint32_t flags = 0;
  if (action != 0) {
    // A member that joins again keeps the flags the application gave it.
    const Member* known = MemberFind(g, name);
    // MemberAdd overwrites the flags, hence the old ones are passed back in. Origin 1 marks a
    // member that joined by itself, which PeerState checks when the peer drops.
    Member* m = MemberAdd(g, name, sender, known != nullptr ? known->flags : 0, 1);
    if (m == nullptr) return;
    flags = m->flags;
    for (const uint32_t o : Attached(g)) SyncAt(g, m, o, true);
    // 0 means the reply was not sent; work bit 128 records the debt, as 64 does for the peer
    // event.
    if (SendRefReply(g, m) == 0) SetWork(g, m, 128);
    UpdateBroadcast(g, m, 1);
    if ((g.state & 2) != 0 && SendPeerEvent(g, m) == 0) SetWork(g, m, 64);
  } else {
    Member* m = MemberOfPeer(g, sender);
    if (m == nullptr) return;
    // Copied now because MemberFree deletes the record and the notice at the end still needs the
    // flags.
    flags = m->flags;
    UpdateBroadcast(g, m, 0);
    MemberFree(g, m);
    for (const uint32_t o : Attached(g)) m_proc->SyncObject(o, sender, 0);
  }
  mvDebugTrace("CMVClassGroup::RecvRefRequest, szName=%s, ulAction=%u", name.c_str(), action);
  GroupLog(g, "CMVClassGroup::RecvRefRequest, szName=%s, ulAction=%u", name.c_str(), action);
  MemberListNotice(g, {Entry{name, flags}}, action, sender);
}

void CMVClassGroup::RecvRefReply(Group& g, uint32_t sub, const uint8_t* p, uint32_t n, uint32_t sender) {
  // The test for sender 0 matters in a group without a home, where 0 would otherwise equal g.home.
  if ((sub & 1) != 0 || sender == 0 || sender != g.home || n < kHead) return;
  const uint32_t count = static_cast<uint32_t>(p[0]) << 8 | p[1];
  if (count > m_proc->PeerCount() || count > MV_GROUP_MEMBERS_MAX) return;
  mvDebugTrace("CMVClassGroup::RecvRefReply, uPrivID=%u", PrivOf(g));
  GroupLog(g, "CMVClassGroup::RecvRefReply, uPrivID=%u", PrivOf(g));
  // The whole list first: a long name, a broken entry or more entries than
  // the head names leave the group as it was.
  std::vector<Entry> entries;
  // An entry is one flag byte, three skipped bytes and the name at offset 4. If the name at 20
  // uses 8 bytes, the next entry starts at 16 + 4 + 8 = 28. Fewer entries than count are accepted,
  // and a tail under 5 bytes is ignored.
  for (uint32_t at = kHead; at + 5 <= n;) {
    std::string name;
    uint32_t used = 0;
    if (entries.size() >= count || !ReadName(p, n, at + 4, &name, &used)) return;
    entries.push_back(Entry{name, p[at]});
    at += 4 + used;
  }
  for (const Entry& e : entries) {
    const uint32_t peer = PeerByName(e.name, true);
    if (peer == 0) continue;
    Member* m = MemberAdd(g, e.name, peer, e.flags, 2);
    if (m == nullptr || m == g.self) continue;
    // The group object is not synced to the home peer, which sent this list; attached objects are
    // synced to it as well.
    if (peer != g.home) SyncAt(g, m, g.object, true);
    for (const uint32_t o : Attached(g)) SyncAt(g, m, o, true);
  }
  MemberListNotice(g, entries, 1, sender);
}

void CMVClassGroup::RecvRefUpdate(Group& g, const uint8_t* p, uint32_t n, uint32_t sender) {
  if (n < kHead + 5) return;
  std::string name;
  uint32_t used = 0;
  if (!ReadName(p, n, kHead, &name, &used)) return;
  const uint32_t action = p[0] != 0 ? 1 : 0;
  const uint32_t flags = p[1];
  mvDebugTrace("CMVClassGroup::RecvRefUpdate, uPrivID=%u, pszPeer=%s", PrivOf(g), name.c_str());
  GroupLog(g, "CMVClassGroup::RecvRefUpdate, uPrivID=%u, pszPeer=%s", PrivOf(g), name.c_str());
  uint32_t peer = PeerByName(name, false);
  // One of four grounds is enough: the group forwards, the home peer sent it, the named peer is
  // already a member, or it is this node itself. A refused update has created no peer object,
  // since the lookup above did not add one.
  const bool allowed = (g.flags & MV_GROUP_FORWARD) != 0 || (sender != 0 && sender == g.home) ||
                       MemberFind(g, name) != nullptr || (peer != 0 && peer == m_proc->SelfObject());
  if (!allowed) {
    mvDebugTrace("CMVClassGroup::RecvRefUpdate, Check modify option failed, uPrivID=%u, pszPeer=%s", PrivOf(g),
                 name.c_str());
    GroupLog(g, "CMVClassGroup::RecvRefUpdate, Check modify option failed, uPrivID=%u, pszPeer=%s", PrivOf(g),
             name.c_str());
    return;
  }
  if (peer == 0) peer = PeerByName(name, true);
  if (peer == 0) return;  // no peer object of that name, or another object has it
  Member* m = nullptr;
  if (action != 0) {
    m = MemberAdd(g, name, peer, flags, 2);
  } else if (Member* gone = MemberFind(g, name)) {
    MemberFree(g, gone);
  }
  if (sender == g.home && peer != sender && peer != m_proc->SelfObject()) {
    // A join that found the list full leaves m null. The action test in the other branch keeps it
    // from being treated as a leave.
    if (m != nullptr) {
      SyncAt(g, m, g.object, true);
      for (const uint32_t o : Attached(g)) SyncAt(g, m, o, true);
    } else if (action == 0) {
      m_proc->SyncObject(g.object, peer, 0);
      for (const uint32_t o : Attached(g)) m_proc->SyncObject(o, peer, 0);
    }
  }
  MemberListNotice(g, {Entry{name, flags}}, action, sender);
}

void CMVClassGroup::RecvPeerEvent(Group& g, const uint8_t* p, uint32_t n, uint32_t sender) {
  if ((g.flags & MV_GROUP_DESIGNATED) == 0 || n <= kHead + 4) return;
  if (Get32(p + kHead) >= MV_GROUP_NAME_MAX) return;
  uint32_t used = 0;
  const char* s = mvWireStrUnpack(p + kHead, n - kHead, &used);
  if (s == nullptr) return;
  SetDesignated(g, s);
  // Leads to OnDisp with bit 2, which passes the handle set just above to the attached objects.
  m_proc->SetDispFlags(g.object, 2);
  if ((g.flags & MV_GROUP_MASTER) != 0) PeerEventForward(g, sender);
  char notice[MV_GROUP_NAME_MAX] = {};
  // At most 127 bytes are copied into a zeroed buffer of 128, so the name stays terminated.
  std::memcpy(notice, g.designatedName.data(), std::min<size_t>(g.designatedName.size(), sizeof(notice) - 1));
  // The answer comes back to OnExtReply under this tag, and an error there clears the designated
  // peer.
  m_proc->ObjExtRequest(g.object, MV_METH_GROUP_SETPEER, notice, sizeof(notice), MV_GROUP_PEER_REPLY, sender, 0);
}
