// A group's member list: members sorted by engine address, found by name
// (through a 32-bucket hash when the group asks for it), and the windows that
// every node derives the same way from that order.
#include <algorithm>
#include <cstring>

#include "p2p/session/mv_class_group.h"
#include "p2p/session/mv_class_proc.h"
#include "p2p/session/mv_node_records.h"
#include "p2p/transport/mv_addr.h"

namespace {
// Maintains the ordered member list of a group and answers questions about who is near whom. The
// vector owns the records, while the optional hash and the self pointer refer to the same records,
// so adding and freeing must update all of them together. A change of address takes a member out
// and puts it back at its new place, with updates sent around the move in windowed groups. Window
// queries start from a member's position and take places on both sides, wrapping round the end of
// the list when one side runs short.
constexpr uint32_t kAddedPeerFlags = 0x10000;
constexpr uint32_t kNeighboursMax = 16;
}  // namespace

bool CMVClassGroup::Window::Has(const Member* m) const {
  return std::find(before.begin(), before.end(), m) != before.end() ||
         std::find(after.begin(), after.end(), m) != after.end();
}

// An empty string covers each failure: no proc, handle 0, or an object without a name. Callers
// test for empty before they use it.
std::string CMVClassGroup::NameOf(uint32_t object) const {
  char name[MV_GROUP_NAME_MAX + 1] = {};
  if (m_proc == nullptr || object == 0 || m_proc->GetObjectName(object, name, sizeof(name)) == 0) return {};
  return name;
}

// Only a peer object stands for a member: a name of another object gives 0.
uint32_t CMVClassGroup::PeerByName(const std::string& name, bool add) {
  const uint32_t found = m_proc->FindObject(name.c_str());
  if (found != 0) {
    uint32_t cls = 0;
    return m_proc->GetObjectInfo(found, &cls, nullptr, nullptr, nullptr) != 0 && cls == MV_CLASS_PEER ? found : 0;
  }
  // Without add, a miss creates nothing. RecvRefUpdate depends on this to look a name up before it
  // decides whether the update is allowed.
  if (!add) return 0;
  return m_proc->AddObject(name.c_str(), MV_CLASS_PEER, 0, kAddedPeerFlags, nullptr);
}

CMVClassGroup::Member* CMVClassGroup::MemberFind(const Group& g, const std::string& name) const {
  if (g.hash != nullptr) {
    // The bucket is the name hash modulo 32. MemberAdd and MemberFree must compute it the same
    // way, or a member in the list would not be found.
    for (Member* m : (*g.hash)[mvNameHash(name.c_str()) % 32]) {
      if (m->name == name) return m;
    }
    return nullptr;
  }
  for (const auto& m : g.members) {
    if (m->name == name) return m.get();
  }
  return nullptr;
}

CMVClassGroup::Member* CMVClassGroup::MemberOfPeer(const Group& g, uint32_t peer) const {
  if (peer == 0) return nullptr;
  for (const auto& m : g.members) {
    if (m->peer == peer) return m.get();
  }
  // The record may hold handle 0, for example after PeerState marked the peer offline, so the name
  // is tried as well. The handle is not stored here.
  const std::string name = NameOf(peer);
  return name.empty() ? nullptr : MemberFind(g, name);
}

uint32_t CMVClassGroup::MemberCount(const Group& g) const {
  // The self member is left out, so the limit of 256 in MemberAdd applies to the others and a full
  // list can hold 257 records.
  return static_cast<uint32_t>(g.members.size()) - (g.self != nullptr ? 1 : 0);
}

size_t CMVClassGroup::IndexOf(const Group& g, const Member* m) const {
  for (size_t i = 0; i < g.members.size(); ++i) {
    if (g.members[i].get() == m) return i;
  }
  return g.members.size();
}

void CMVClassGroup::MemberInsert(Group& g, std::unique_ptr<Member> m) {
  // Stops at the first strictly greater address, so equal ones keep their order of arrival: 20
  // added to 10, 20, 30 lands just before 30.
  auto at = std::find_if(g.members.begin(), g.members.end(),
                         [&](const auto& o) { return mvAddrCompare(&o->addr, &m->addr) > 0; });
  g.members.insert(at, std::move(m));
}

void CMVClassGroup::MemberUnlink(Group& g, Member* m) {
  const size_t i = IndexOf(g, m);
  if (i < g.members.size()) {
    // Released first, since erasing would otherwise delete the record. From here the caller owns
    // it; MemberFree deletes it.
    g.members[i].release();
    g.members.erase(g.members.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

CMVClassGroup::Member* CMVClassGroup::MemberAdd(Group& g, const std::string& name, uint32_t peer, uint32_t flags,
                                                uint32_t origin) {
  if (name.empty() || name.size() >= MV_GROUP_NAME_MAX) return nullptr;
  // A known name is updated in place: origin bits add up (1 then 2 gives 3), flags are replaced,
  // and the handle is looked up afresh, ignoring the one passed in. The position does not change;
  // that is left to MemberMove.
  if (Member* m = MemberFind(g, name)) {
    m->peer = PeerByName(name, false);
    m->origin |= origin;
    m->flags = flags;
    return m;
  }
  if (peer == 0) peer = PeerByName(name, false);
  const bool self = peer != 0 && peer == m_proc->SelfObject();
  if (!self && MemberCount(g) >= MV_GROUP_MEMBERS_MAX) return nullptr;
  auto m = std::make_unique<Member>();
  m->name = name;
  m->peer = peer;
  m->flags = flags;
  m->origin = origin;
  // Must come before MemberInsert, which sorts by this address. Without a peer the address stays
  // zeroed until MemberMove refreshes it.
  if (peer != 0) m_proc->PeerAddr(peer, &m->addr);
  Member* raw = m.get();
  MemberInsert(g, std::move(m));
  if (g.hash != nullptr) (*g.hash)[mvNameHash(name.c_str()) % 32].push_back(raw);
  if (self && g.self == nullptr) g.self = raw;
  return raw;
}

// The member must be in this group's list. Returns 1 if it changed places and 0 if its new address
// still fits between its neighbours.
uint32_t CMVClassGroup::MemberMove(Group& g, Member* m) {
  if (m->peer != 0) m_proc->PeerAddr(m->peer, &m->addr);
  const size_t i = IndexOf(g, m);
  const bool inOrder = (i == 0 || mvAddrCompare(&g.members[i - 1]->addr, &m->addr) <= 0) &&
                       (i + 1 >= g.members.size() || mvAddrCompare(&m->addr, &g.members[i + 1]->addr) <= 0);
  if (inOrder) return 0;
  const bool windowed = (g.flags & MV_GROUP_WINDOWED) != 0;
  // A new place means new neighbours, so in a windowed group the removal is sent from the old
  // position and the addition, after the insert, from the new one.
  if (windowed) UpdateBroadcast(g, m, 0);
  std::unique_ptr<Member> owned(g.members[i].release());
  g.members.erase(g.members.begin() + static_cast<std::ptrdiff_t>(i));
  MemberInsert(g, std::move(owned));
  if (windowed) UpdateBroadcast(g, m, 1);
  return 1;
}

void CMVClassGroup::MemberFree(Group& g, Member* m) {
  if (m == g.self) g.self = nullptr;
  if (m->peer != 0) {
    for (auto& o : g.members) {
      // Updates about this member that wait at others are keyed by its handle, so they go too;
      // with handle 0 there is nothing to match.
      if (o.get() != m) std::erase_if(o->updates, [&](const Pending& p) { return p.handle == m->peer; });
    }
  }
  // Done before the delete: the bucket is found through the member's name, and a pointer left
  // behind would dangle.
  if (g.hash != nullptr) std::erase((*g.hash)[mvNameHash(m->name.c_str()) % 32], m);
  MemberUnlink(g, m);
  delete m;
  Recompute(g);
}

// Picks up to k members around m, k / 2 before it and the rest after it. Members with a flag in
// mask are passed over and use up no place. If m is not in the list the window is empty.
CMVClassGroup::Window CMVClassGroup::WindowOf(const Group& g, const Member* m, uint32_t k, uint32_t mask) const {
  Window w;
  const size_t n = g.members.size();
  const size_t at = IndexOf(g, m);
  if (at >= n) return w;
  auto ok = [&](size_t i) { return g.members[i].get() != m && (g.members[i]->flags & mask) == 0; };
  const size_t hb = k / 2, ha = k - hb;
  // Plain walks; a walk that took all its places stopped at its farthest member.
  size_t bi = at, fi = at;
  while (bi > 0 && w.before.size() < hb) {
    if (ok(--bi)) w.before.push_back(g.members[bi].get());
  }
  while (fi + 1 < n && w.after.size() < ha) {
    if (ok(++fi)) w.after.push_back(g.members[fi].get());
  }
  const bool backFull = w.before.size() == hb, foreFull = w.after.size() == ha;
  const size_t backFar = w.before.empty() ? at : bi;
  const size_t foreFar = w.after.empty() ? at : fi;
  // One side is short and borrows from the other end. With 10 members, m at index 1 and k 5, the
  // walks give before 0 and after 2, 3, 4; this loop then starts at 9 and completes before as 0,
  // 9. It ends above foreFar, so no member is taken twice. If both sides are short, the walks have
  // already covered the whole list.
  if (!backFull && foreFull) {
    for (size_t i = n; i-- > foreFar + 1 && w.before.size() < hb;) {
      if (ok(i)) w.before.push_back(g.members[i].get());
    }
  } else if (!foreFull && backFull) {
    for (size_t i = 0; i < backFar && w.after.size() < ha; ++i) {
      if (ok(i)) w.after.push_back(g.members[i].get());
    }
  }
  return w;
}

uint32_t CMVClassGroup::MemberPeers(uint32_t priv, uint32_t* handles, uint32_t* count) {
  Group* g = GroupOf(priv);
  if (g == nullptr || count == nullptr) return 0;
  // This count includes members without a peer handle, which the filling loop skips, so the list
  // returned later may be shorter.
  if (handles == nullptr) {
    *count = MemberCount(*g);
    return 1;
  }
  uint32_t out = 0;
  const uint32_t own = m_proc->SelfObject();
  for (auto& m : g->members) {
    if (out >= *count) break;
    if (m.get() == g->self) continue;
    if (m->peer == 0) m->peer = PeerByName(m->name, false);
    if (m->peer == 0 || m->peer == own) continue;
    handles[out++] = m->peer;
  }
  *count = out;
  return 1;
}

uint32_t CMVClassGroup::Neighbours(uint32_t priv, uint32_t* handles, uint32_t* count) const {
  const Group* g = GroupOf(priv);
  if (count == nullptr) return 0;
  if (g == nullptr || g->self == nullptr || handles == nullptr || *count < 2) {
    *count = 0;
    return 0;
  }
  // Both the window size and the bound on writes: the sides together hold at most k entries, and k
  // does not exceed the caller's count.
  const uint32_t k = std::min(*count, kNeighboursMax);
  const Window w = WindowOf(*g, g->self, k, 0);
  uint32_t out = 0;
  // Alternating, nearest first; for an odd size the side after leads.
  const bool afterFirst = k % 2 == 1;
  // With k 5 and full sides the result is after, before, after, before, after. A side that runs
  // out is skipped.
  for (size_t i = 0; i < std::max(w.before.size(), w.after.size()); ++i) {
    const Member* first = afterFirst ? (i < w.after.size() ? w.after[i] : nullptr)
                                     : (i < w.before.size() ? w.before[i] : nullptr);
    const Member* second = afterFirst ? (i < w.before.size() ? w.before[i] : nullptr)
                                      : (i < w.after.size() ? w.after[i] : nullptr);
    for (const Member* m : {first, second}) {
      if (m != nullptr) handles[out++] = m->peer;
    }
  }
  *count = out;
  return 1;
}

uint32_t CMVClassGroup::InWindow(uint32_t priv, uint32_t peer, uint32_t size) const {
  const Group* g = GroupOf(priv);
  if (g == nullptr || g->self == nullptr || peer == 0 || peer == m_proc->SelfObject()) return 0;
  const Member* m = MemberOfPeer(*g, peer);
  // Judged from the self member's place. With an odd size the sides differ: for 5 the third member
  // after self is inside, but the third before is not, unless the window wraps.
  return m != nullptr && WindowOf(*g, g->self, size, 0).Has(m) ? 1 : 0;
}
