// The group messages a node sends: join and leave requests, member-list
// replies, updates (broadcast over windows in large groups) and peer events.
// Each goes through a multicast unit from the group object; a unit that
// carried nothing is freed at once.
#include <algorithm>
#include <cstring>

#include "p2p/session/mv_class_group.h"
#include "p2p/session/mv_class_proc.h"
#include "p2p/transport/mv_trace.h"
#include "p2p/transport/mv_wirestr.h"

namespace {
// Builds the group's wire messages and sends them in multicast units made on the group object. A
// message opens with a 16-byte head, zero where unused, and names are packed after it. SendOne
// covers messages to a single peer, while the broadcasting methods put several sends into one unit
// and queue what fails as work on the member. The single senders answer 1 when the message went
// out or was not needed, and 0 when it should be tried again. In a windowed group WindowOf decides
// which members hear about each other.
constexpr uint32_t kUnitTimeout = 3;
constexpr uint32_t kHead = 16;
constexpr uint32_t kReplyBefore = 32;
constexpr uint32_t kNoTarget = 0xFFFFFFFFu;

// High byte first: 0x0102 is written as 01 02.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
}  // namespace

uint32_t CMVClassGroup::NewUnit(Group& g, uint16_t method, const std::vector<uint32_t>& targets) {
  // With no targets there is no unit, and the callers' send loops then have nobody to address
  // either.
  if (targets.empty()) return 0;
  return m_proc->MCastAlloc(g.object, method, 0, targets.data(), static_cast<uint32_t>(targets.size()), 0,
                            kUnitTimeout, 0);
}

uint32_t CMVClassGroup::SendOne(Group& g, uint16_t method, uint32_t peer, const uint8_t* data, uint32_t size) {
  const uint32_t unit = NewUnit(g, method, {peer});
  if (unit == 0) return 0;
  // MCastSend answers 0 for success. A failed single send leaves the unit with nothing to carry,
  // so it is freed here; after a success it must not be freed.
  if (m_proc->MCastSend(unit, 0, data, size, peer, 0) == 0) return 1;
  m_proc->MCastFree(unit);
  return 0;
}

uint32_t CMVClassGroup::SendRefRequest(Group& g, uint32_t action) {
  // Without a home peer there is nobody to ask. Answering 1 lets SendMaskInst clear the join flag
  // instead of retrying every time.
  if (g.home == 0) return 1;
  GroupLog(g, "CMVClassGroup::SendRefRequest, uPrivID=%u", PrivOf(g));
  uint8_t req[kHead] = {static_cast<uint8_t>(action)};
  return SendOne(g, MV_GROUP_METH_REF_REQUEST, g.home, req, sizeof(req));
}

uint32_t CMVClassGroup::SendRefReply(Group& g, Member* r) {
  if ((g.flags & MV_GROUP_MASTER) == 0 || (r->flags & MV_MEMBER_NO_UPDATES) != 0 || r->peer == 0) return 1;
  GroupLog(g, "CMVClassGroup::SendRefReply, uPrivID=%u", PrivOf(g));
  std::vector<const Member*> list;
  if ((g.flags & MV_GROUP_WINDOWED) == 0 || (r->flags & MV_MEMBER_FULL) != 0) {
    for (const auto& m : g.members) {
      if ((m->flags & MV_MEMBER_HIDDEN) == 0) list.push_back(m.get());
    }
  } else {
    const Window w = WindowOf(g, r, ListWindow(g), MV_MEMBER_HIDDEN | MV_MEMBER_ALWAYS);
    // The before half runs from the nearest neighbour outwards, so it is reversed to put the reply
    // in list order.
    list.assign(w.before.rbegin(), w.before.rend());
    list.insert(list.end(), w.after.begin(), w.after.end());
    for (const auto& m : g.members) {
      // These extra members only fill the reply up to 32 names. The receiver is added after the
      // loop, so the cap cannot push it out.
      if (list.size() >= kReplyBefore) break;
      if (m.get() != r && (m->flags & MV_MEMBER_ALWAYS) != 0) list.push_back(m.get());
    }
    list.push_back(r);
  }
  uint8_t* out = m_send.data();
  std::memset(out, 0, kHead);
  uint32_t at = kHead;
  uint16_t count = 0;
  for (const Member* m : list) {
    // Tested first because the unsigned subtraction below would wrap with fewer than four bytes
    // left. A full buffer ends the list early, and count covers only the entries written.
    if (at + 4 > MV_GROUP_SEND_BUFFER) break;
    const uint32_t n = mvWireStrPack(out + at + 4, MV_GROUP_SEND_BUFFER - at - 4, m->name.c_str());
    if (n == 0) break;
    // Only the low byte of the flags goes on the wire, followed by three zero bytes.
    out[at] = static_cast<uint8_t>(m->flags);
    out[at + 1] = out[at + 2] = out[at + 3] = 0;
    at += 4 + n;
    ++count;
  }
  Put16(out, count);
  return SendOne(g, MV_GROUP_METH_REF_REPLY, r->peer, out, at);
}

uint32_t CMVClassGroup::UpdatePayload(const Member* about, uint32_t action, uint8_t* out, uint32_t room) const {
  std::memset(out, 0, kHead);
  out[0] = static_cast<uint8_t>(action);
  out[1] = static_cast<uint8_t>(about->flags);
  const uint32_t n = mvWireStrPack(out + kHead, room - kHead, about->name.c_str());
  // 0 means the name could not be packed. Callers treat that as done, since the same name would
  // fail again on a retry.
  return n != 0 ? kHead + n : 0;
}

uint32_t CMVClassGroup::SendUpdateSimple(Group& g, Member* to, Member* about, uint32_t action, uint32_t unit,
                                         bool* carried) {
  mvDebugTrace("CMVClassGroup::SendUpdateSimple, uPrivID=%u, SendPeer=%s, SendPeerID=%u, UpdatePeer=%s", PrivOf(g),
               to->name.c_str(), to->peer, about->name.c_str());
  uint8_t buf[kHead + 4 + MV_GROUP_NAME_MAX + 4];
  const uint32_t size = UpdatePayload(about, action, buf, sizeof(buf));
  if (size == 0) return 1;
  const uint32_t failed = m_proc->MCastSend(unit, 0, buf, size, to->peer, 0);
  if (failed == 0) *carried = true;
  // A kNoTarget result is not worth a retry, so it answers 1, but it leaves carried alone so that
  // the caller can still free a unit that carried nothing.
  return failed == 0 || failed == kNoTarget ? 1 : 0;
}

uint32_t CMVClassGroup::SendUpdate(Group& g, Member* to, Member* about, uint32_t action) {
  if ((g.flags & (MV_GROUP_MASTER | MV_GROUP_FORWARD)) == 0) return 1;
  if ((to->flags & MV_MEMBER_NO_UPDATES) != 0 || (about->flags & MV_MEMBER_HIDDEN) != 0 || to == about) return 1;
  // Both windows are looked up at send time, since the list may have changed after the update was
  // queued.
  if ((g.flags & MV_GROUP_WINDOWED) != 0) {
    if ((to->flags & MV_MEMBER_FULL) == 0 &&
        !WindowOf(g, to, g.window, MV_MEMBER_HIDDEN | MV_MEMBER_ALWAYS).Has(about)) {
      return 1;
    }
    if ((about->flags & MV_MEMBER_ALWAYS) == 0 &&
        !WindowOf(g, about, g.window, MV_MEMBER_FULL | MV_MEMBER_NO_UPDATES).Has(to)) {
      return 1;
    }
  }
  if (to->peer == 0 || to == g.self) return 1;
  mvDebugTrace("CMVClassGroup::SendUpdate, uPrivID=%u, SendPeer=%s, SendPeerID=%u, UpdatePeer=%s", PrivOf(g),
               to->name.c_str(), to->peer, about->name.c_str());
  uint8_t buf[kHead + 4 + MV_GROUP_NAME_MAX + 4];
  const uint32_t size = UpdatePayload(about, action, buf, sizeof(buf));
  return size == 0 ? 1 : SendOne(g, MV_GROUP_METH_REF_UPDATE, to->peer, buf, size);
}

void CMVClassGroup::UpdateBroadcast(Group& g, Member* n, uint32_t action) {
  if ((g.flags & (MV_GROUP_MASTER | MV_GROUP_FORWARD)) == 0 || (n->flags & MV_MEMBER_HIDDEN) != 0) return;
  struct Planned {
    Member* to;
    Member* about;
    uint32_t action;
  };
  std::vector<Planned> plan;
  auto add = [&](Member* to, Member* about, uint32_t act) { plan.push_back(Planned{to, about, act}); };
  if ((g.flags & MV_GROUP_WINDOWED) != 0 && (n->flags & MV_MEMBER_ALWAYS) == 0) {
    const uint32_t k = ListWindow(g), h = k / 2;
    const Window w = WindowOf(g, n, k, MV_MEMBER_HIDDEN | MV_MEMBER_ALWAYS | MV_MEMBER_FULL | MV_MEMBER_NO_UPDATES);
    // The changed member sits between slots h - 1 and h. With k = 8 its nearest neighbours are in
    // slots 3 and 4 and the farthest in 0 and 7. This relies on WindowOf returning at most h
    // members a side.
    std::vector<Member*> pos(k, nullptr);
    for (size_t i = 0; i < w.before.size(); ++i) pos[h - 1 - i] = w.before[i];
    for (size_t i = 0; i < w.after.size(); ++i) pos[h + i] = w.after[i];
    for (uint32_t i = 0; i < k; ++i) {
      Member* wm = pos[i];
      if (wm == nullptr) continue;
      // The slot h places away holds the member that n displaces from wm's window. With k = 8,
      // slot 0 had slots 1 to 4 after it; with n in the middle it has 1, 2, 3 and n, so slot 4
      // drops out on a join and comes back on a leave.
      Member* p = i < h ? pos[h + i] : pos[i - h];
      // MemberList calls this with n in the list for both actions, so the window tested here
      // includes n. A partner still inside it needs no update.
      const bool pInside = p != nullptr && WindowOf(g, wm, k, 0).Has(p);
      // In both cases the receiver hears of the member that goes before the one that comes.
      if (action != 0) {
        if (p != nullptr && !pInside) add(wm, p, 0);
        add(wm, n, 1);
      } else {
        add(wm, n, 0);
        if (p != nullptr && !pInside) add(wm, p, 1);
      }
    }
    // Members that hold the full list have no window to shift, so they hear about n alone.
    for (const auto& m : g.members) {
      if (m.get() != n && (m->flags & MV_MEMBER_FULL) != 0) add(m.get(), n, action);
    }
  } else {
    for (const auto& m : g.members) {
      if (m.get() != n && (m->flags & MV_MEMBER_NO_UPDATES) == 0) add(m.get(), n, action);
    }
  }
  std::vector<uint32_t> targets;
  for (const Planned& s : plan) {
    const Member* to = s.to;
    // A member can be planned twice, once for n and once for its partner, but it is listed once as
    // a target.
    if (to != g.self && to->peer != 0 && std::find(targets.begin(), targets.end(), to->peer) == targets.end()) {
      targets.push_back(to->peer);
    }
  }
  const uint32_t unit = NewUnit(g, MV_GROUP_METH_REF_UPDATE, targets);
  bool carried = false;
  for (const Planned& s : plan) {
    if (s.to == g.self || s.to->peer == 0) continue;
    // Without a unit the planned updates are queued one by one, so none is lost when the
    // allocation fails.
    if (unit == 0 || SendUpdateSimple(g, s.to, s.about, s.action, unit, &carried) == 0) {
      PendUpdate(g, s.to, s.about, s.action);
    }
  }
  if (unit != 0 && !carried) m_proc->MCastFree(unit);
}

void CMVClassGroup::UpdateToMember(Group& g, Member* n, uint32_t action) {
  if ((g.flags & (MV_GROUP_MASTER | MV_GROUP_FORWARD)) == 0 || (n->flags & MV_MEMBER_NO_UPDATES) != 0) return;
  if (n == g.self || n->peer == 0) return;
  std::vector<Member*> about;
  if ((g.flags & MV_GROUP_WINDOWED) != 0 && (n->flags & MV_MEMBER_FULL) == 0) {
    const Window w = WindowOf(g, n, ListWindow(g), MV_MEMBER_HIDDEN | MV_MEMBER_ALWAYS);
    about = w.before;
    about.insert(about.end(), w.after.begin(), w.after.end());
    // The window lookup above leaves these members out, so they are added separately.
    for (const auto& m : g.members) {
      if (m.get() != n && (m->flags & MV_MEMBER_ALWAYS) != 0) about.push_back(m.get());
    }
  } else {
    for (const auto& m : g.members) {
      if ((m->flags & MV_MEMBER_HIDDEN) == 0) about.push_back(m.get());
    }
  }
  if (about.empty()) return;
  const uint32_t unit = NewUnit(g, MV_GROUP_METH_REF_UPDATE, {n->peer});
  bool carried = false;
  for (Member* a : about) {
    if (unit == 0 || SendUpdateSimple(g, n, a, action, unit, &carried) == 0) PendUpdate(g, n, a, action);
  }
  if (unit != 0 && !carried) m_proc->MCastFree(unit);
}

uint32_t CMVClassGroup::PeerEventPayload(const Group& g, uint8_t* out, uint32_t room) const {
  std::memset(out, 0, kHead);
  const uint32_t n = mvWireStrPack(out + kHead, room - kHead, g.designatedName.c_str());
  return n != 0 ? kHead + n : 0;
}

uint32_t CMVClassGroup::SendPeerEvent(Group& g, Member* m) {
  if (m->peer == 0 || m == g.self) return 1;
  uint8_t buf[kHead + 4 + MV_GROUP_NAME_MAX + 4];
  const uint32_t size = PeerEventPayload(g, buf, sizeof(buf));
  return size == 0 ? 1 : SendOne(g, MV_GROUP_METH_PEER_EVENT, m->peer, buf, size);
}

void CMVClassGroup::PeerEventForward(Group& g, uint32_t sender) {
  uint8_t buf[kHead + 4 + MV_GROUP_NAME_MAX + 4];
  const uint32_t size = PeerEventPayload(g, buf, sizeof(buf));
  if (size == 0) return;
  std::vector<uint32_t> targets;
  for (const auto& m : g.members) {
    // The sender is left out so that the event does not go back to it. The send loop applies the
    // same test, which keeps it to peers the unit was made for.
    if (m.get() != g.self && m->peer != 0 && m->peer != sender) targets.push_back(m->peer);
  }
  const uint32_t unit = NewUnit(g, MV_GROUP_METH_PEER_EVENT, targets);
  bool carried = false;
  for (const auto& m : g.members) {
    if (m.get() == g.self || m->peer == 0 || m->peer == sender) continue;
    const uint32_t failed = unit != 0 ? m_proc->MCastSend(unit, 0, buf, size, m->peer, 0) : 1;
    if (failed == 0) {
      carried = true;
    } else if (failed != kNoTarget) {
      // 64 is the retry pass's peer-event flag; the name is packed again at that time, so the
      // retry carries the designation then in force.
      SetWork(g, m.get(), 64);
    }
  }
  if (unit != 0 && !carried) m_proc->MCastFree(unit);
}
