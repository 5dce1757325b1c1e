// The group class's application side: the window, member-list and designated
// peer requests, the member-list notice and the group's log lines.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "p2p/session/mv_class_group.h"
#include "p2p/session/mv_class_proc.h"

namespace {
// Handles the requests an application makes on a group, checking a payload before acting on it and
// then passing the change on to the members. OnRequest finds the group from its private index and
// hands the payload to one handler, which answers 0 for success and a non-zero code otherwise. A
// member-list change goes entry by entry through the update senders, then to object sync and last
// to the notice. Sends that fail stay behind as work flags on the members, where the retry pass
// finds them.
constexpr uint32_t kLogLine = 8192;
constexpr uint32_t kAddedPeerFlags = 0x10000;

// A fixed text field holds its NUL.
bool Terminated(const char* p, size_t n) { return std::memchr(p, 0, n) != nullptr; }
}  // namespace

uint32_t CMVClassGroup::OnRequest(uint32_t priv, uint32_t method, const void* data, uint32_t size, uint32_t) {
  Group* g = GroupOf(priv);
  if (g == nullptr) return 6;
  switch (method) {
    case MV_METH_GROUP_SETWINDOW:
      return SetWindow(*g, data, size);
    case MV_METH_GROUP_MEMBERLIST:
      return MemberList(*g, data, size);
    case MV_METH_GROUP_SETPEER:
      return SetPeer(*g, data, size);
    default:
      return 4;
  }
}

uint32_t CMVClassGroup::SetWindow(Group& g, const void* data, uint32_t size) {
  // Texts are not taken by this class.
  if (size == 0) return 1;
  if (data == nullptr || size != sizeof(MV_GROUP_WINDOW_INFO)) return 2;
  MV_GROUP_WINDOW_INFO info{};
  std::memcpy(&info, data, sizeof(info));
  if (!Terminated(info.Value, sizeof(info.Value)) || info.Item != 0) return 2;
  uint32_t window = static_cast<uint32_t>(std::strtoul(info.Value, nullptr, 10));
  // Rounds up to an even number, so the window splits into two equal halves around a member. 9
  // becomes 10, while 5 becomes 6 and then falls to the minimum. Text that does not start with a
  // number parses as 0 and gets the minimum too.
  if (window % 2 == 1) ++window;
  g.window = window < 7 ? MV_GROUP_WINDOW_MIN : window;
  return 0;
}

uint32_t CMVClassGroup::MemberList(Group& g, const void* data, uint32_t size) {
  if (data == nullptr) return 2;
  if (size == 0) return 1;
  if (size < sizeof(MV_GROUP_MEMBERLIST_HEAD)) return 2;
  MV_GROUP_MEMBERLIST_HEAD head{};
  std::memcpy(&head, data, sizeof(head));
  // The size must match the count exactly, which keeps the loop below inside data.
  if (size != sizeof(head) + sizeof(MV_GROUP_MEMBER_ENTRY) * head.Count) return 2;
  // Entries are decoded before the first one is applied, so a single unterminated name rejects the
  // request with the group unchanged.
  std::vector<Entry> entries;
  entries.reserve(head.Count);
  const auto* p = static_cast<const uint8_t*>(data) + sizeof(head);
  for (uint32_t i = 0; i < head.Count; ++i, p += sizeof(MV_GROUP_MEMBER_ENTRY)) {
    MV_GROUP_MEMBER_ENTRY e{};
    std::memcpy(&e, p, sizeof(e));
    if (!Terminated(e.Name, sizeof(e.Name))) return 2;
    entries.push_back(Entry{e.Name, e.Flags});
  }
  std::vector<uint32_t> peers;
  for (const Entry& e : entries) {
    if (e.name.empty()) continue;
    if (head.Action != 0) {
      const uint32_t peer = PeerByName(e.name, true);
      if (peer == 0) continue;
      peers.push_back(peer);
      // Asked before MemberAdd, after which the name would be found either way. A member already
      // in the list is synced again below but not announced again.
      const bool known = MemberFind(g, e.name) != nullptr;
      Member* m = MemberAdd(g, e.name, peer, e.flags, 4);
      if (m != nullptr && !known) {
        UpdateBroadcast(g, m, 1);
        UpdateToMember(g, m, 1);
      }
    } else if (Member* m = MemberFind(g, e.name)) {
      // The peer id is saved and both updates are made before MemberFree, because they need the
      // member's name, peer and place in the list.
      if (m->peer != 0) peers.push_back(m->peer);
      UpdateToMember(g, m, 0);
      UpdateBroadcast(g, m, 0);
      MemberFree(g, m);
    }
  }
  SyncOneObject(g, &peers, head.Action != 0);
  // The notice repeats the entries as requested, including names that were skipped above.
  MemberListNotice(g, entries, head.Action != 0 ? 1 : 0, 0);
  return 0;
}

// An empty name withdraws the designation and clears the state bit; any other name is kept
// together with the object found for it.
void CMVClassGroup::SetDesignated(Group& g, const std::string& name) {
  if (name.empty()) {
    g.designatedName.clear();
    g.designated = 0;
    g.state &= ~2u;
    return;
  }
  g.designatedName = name;
  g.designated = m_proc->FindObject(name.c_str());
  g.state |= 2;
}

uint32_t CMVClassGroup::SetPeer(Group& g, const void* data, uint32_t size) {
  if ((g.flags & MV_GROUP_DESIGNATED) == 0) return 13;
  if (data == nullptr) return 2;
  if (size == 0) return 1;
  if (size != MV_GROUP_NAME_MAX || !Terminated(static_cast<const char*>(data), size)) return 2;
  SetDesignated(g, static_cast<const char*>(data));
  for (auto& m : g.members) {
    // 64 is the retry pass's peer-event flag, so SendMaskInst repeats the event for a member whose
    // send failed.
    if (m.get() != g.self && SendPeerEvent(g, m.get()) == 0) SetWork(g, m.get(), 64);
  }
  m_proc->SetDispFlags(g.object, 2);
  return 0;
}

void CMVClassGroup::MemberListNotice(Group& g, const std::vector<Entry>& entries, uint32_t action, uint32_t param) {
  if ((g.flags & MV_GROUP_NOTIFY) == 0) return;
  // Its own buffer: the message being read may still be in use.
  std::vector<uint8_t> buf(sizeof(MV_GROUP_NOTICE_HEAD) + sizeof(MV_GROUP_MEMBER_ENTRY) * entries.size());
  MV_GROUP_NOTICE_HEAD head{MemberCount(g), static_cast<uint16_t>(action), static_cast<uint16_t>(entries.size())};
  std::memcpy(buf.data(), &head, sizeof(head));
  uint8_t* p = buf.data() + sizeof(head);
  for (const Entry& e : entries) {
    MV_GROUP_MEMBER_ENTRY out{};
    // Copies at most one byte less than the field, so the zeroed struct keeps its NUL.
    std::memcpy(out.Name, e.name.data(), std::min<size_t>(e.name.size(), sizeof(out.Name) - 1));
    out.Flags = e.flags;
    std::memcpy(p, &out, sizeof(out));
    p += sizeof(out);
  }
  m_proc->ObjExtRequest(g.object, MV_METH_GROUP_MEMBERLIST, buf.data(), static_cast<uint32_t>(buf.size()), 0, param,
                        0);
}

void CMVClassGroup::GroupLog(Group& g, const char* format, ...) {
  char line[kLogLine];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  // The three extra bytes are CR, LF and NUL, so 8188 characters is the longest text that passes.
  // vsnprintf returns the length it wanted, so a longer line is dropped whole, not cut.
  if (n < 0 || static_cast<uint32_t>(n) + 3 >= kLogLine) return;
  std::memcpy(line + n, "\r\n", 3);
  m_proc->ObjExtRequest(g.object, MV_METH_EXT_LOG, line, static_cast<uint32_t>(n) + 3, 0, 0, 0);
}
