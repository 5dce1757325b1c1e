// What a group could not send or sync waits as work flags with per-member
// tables and is retried every second and on every acknowledgement.
#include <algorithm>

#include "p2p/session/mv_class_group.h"
#include "p2p/session/mv_class_proc.h"

namespace {
// Keeps the sends and object syncs that failed and tries them again. A member has one table of
// updates, keyed by the peer they are about, and one of syncs, keyed by object. Its work is the
// union of the flags in both tables plus its event and reply flags, and the group's work is the
// union over its members plus the join flag. DispAll passes over a group whose work is 0, so a
// flag has to be set at both levels, which SetWork does.
constexpr uint32_t kJoinDue = 1;
constexpr uint32_t kJoins = 4, kLeaves = 8, kSyncs = 16, kUnsyncs = 32, kPeerEvent = 64, kReply = 128;
}  // namespace

void CMVClassGroup::SetWork(Group& g, Member* m, uint32_t flag) {
  m->work |= flag;
  g.work |= flag;
}

void CMVClassGroup::PendAdd(Group& g, Member* m, std::vector<Pending>& table, uint32_t handle, uint32_t flag) {
  // A handle has one row per table; another failure for it only adds a flag to that row.
  auto it = std::find_if(table.begin(), table.end(), [&](const Pending& p) { return p.handle == handle; });
  if (it == table.end()) {
    table.push_back(Pending{handle, flag});
  } else {
    it->flags |= flag;
  }
  SetWork(g, m, flag);
}

void CMVClassGroup::PendUpdate(Group& g, Member* to, const Member* about, uint32_t action) {
  // Rows are keyed by peer id and looked up again by it, so a member without one cannot be queued.
  if (about->peer == 0) return;
  PendAdd(g, to, to->updates, about->peer, action != 0 ? kJoins : kLeaves);
}

void CMVClassGroup::SyncAt(Group& g, Member* m, uint32_t object, bool withId) {
  if (m->peer == 0 || m == g.self) return;
  if (m_proc->SyncObject(object, m->peer, withId ? 1 : 0) == 0) {
    PendAdd(g, m, m->syncs, object, withId ? kSyncs : kUnsyncs);
  }
}

void CMVClassGroup::SyncOneObject(Group& g, const std::vector<uint32_t>* peers, bool withId) {
  std::vector<uint32_t> objects{g.object};
  const std::vector<uint32_t> attached = Attached(g);
  objects.insert(objects.end(), attached.begin(), attached.end());
  for (const uint32_t o : objects) {
    if (peers == nullptr) {
      for (auto& m : g.members) SyncAt(g, m.get(), o, withId);
      continue;
    }
    for (const uint32_t peer : *peers) {
      if (m_proc->SyncObject(o, peer, withId ? 1 : 0) != 0) continue;
      if (Member* m = MemberOfPeer(g, peer)) PendAdd(g, m, m->syncs, o, withId ? kSyncs : kUnsyncs);
    }
  }
}

void CMVClassGroup::Recompute(Group& g) {
  uint32_t work = g.work & kJoinDue;
  // The union is rebuilt because clearing a flag directly could hide another member that still
  // holds it.
  for (const auto& m : g.members) work |= m->work;
  g.work = work;
}

void CMVClassGroup::SendMaskInst(Group& g) {
  if ((g.work & kJoinDue) != 0 && SendRefRequest(g, 1) != 0) g.work &= ~kJoinDue;
  // Sends never change the list; index by position all the same.
  for (size_t i = 0; i < g.members.size(); ++i) {
    Member* m = g.members[i].get();
    if (m->work == 0) continue;
    for (const uint32_t flag : {kJoins, kLeaves}) {
      if ((m->work & flag) == 0) continue;
      for (Pending& p : m->updates) {
        if ((p.flags & flag) == 0) continue;
        Member* about = MemberOfPeer(g, p.handle);
        // Non-zero also means that nothing had to be sent, for instance when the two members are
        // outside each other's window, and the flag is cleared then as well.
        if (about == nullptr || SendUpdate(g, m, about, flag == kJoins ? 1 : 0) != 0) p.flags &= ~flag;
      }
    }
    for (const uint32_t flag : {kSyncs, kUnsyncs}) {
      if ((m->work & flag) == 0) continue;
      for (Pending& p : m->syncs) {
        if ((p.flags & flag) != 0 && (m->peer == 0 || m_proc->SyncObject(p.handle, m->peer, flag == kSyncs ? 1 : 0) != 0)) {
          p.flags &= ~flag;
        }
      }
    }
    std::erase_if(m->updates, [](const Pending& p) { return p.flags == 0; });
    std::erase_if(m->syncs, [](const Pending& p) { return p.flags == 0; });
    // The table flags are collected afresh from the rows that remain. Only the two flags that have
    // no table are carried over from the old work.
    uint32_t left = m->work & (kPeerEvent | kReply);
    for (const Pending& p : m->updates) left |= p.flags;
    for (const Pending& p : m->syncs) left |= p.flags;
    if ((left & kPeerEvent) != 0 && SendPeerEvent(g, m) != 0) left &= ~kPeerEvent;
    if ((left & kReply) != 0 && SendRefReply(g, m) != 0) left &= ~kReply;
    m->work = left;
    if (m->updates.empty()) m->updates.shrink_to_fit();
    if (m->syncs.empty()) m->syncs.shrink_to_fit();
  }
  Recompute(g);
}

void CMVClassGroup::DispAll() {
  for (Group& g : m_groups) {
    if (g.used && g.work != 0) SendMaskInst(g);
  }
}
