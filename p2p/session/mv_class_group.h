// The group class (class index 1): group objects naming sets of member peers,
// each with a home peer that keeps the authoritative list. Members are kept
// sorted by engine address so that every node derives the same windows; the
// nodes of a group keep their lists in step through four messages (join or
// leave requests, member-list replies, updates and peer events), and sends
// that find no room wait as work flags retried every second.
//
// Every operation runs under the node lock; the class has no lock of its own.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p/session/mv_class.h"
#include "p2p/transport/mv_list.h"

class CMVNode;

// Application requests.
constexpr uint32_t MV_METH_GROUP_SETWINDOW = 2;
constexpr uint32_t MV_METH_GROUP_MEMBERLIST = 32;
constexpr uint32_t MV_METH_GROUP_SETPEER = 34;
constexpr uint32_t MV_METH_EXT_LOG = 31;
constexpr uint32_t MV_GROUP_PEER_REPLY = 0x220000;

// Group messages.
constexpr uint16_t MV_GROUP_METH_REF_REQUEST = 0;
constexpr uint16_t MV_GROUP_METH_REF_REPLY = 1;
constexpr uint16_t MV_GROUP_METH_REF_UPDATE = 2;
constexpr uint16_t MV_GROUP_METH_PEER_EVENT = 3;

// Group flags (the flags of the group object).
constexpr uint32_t MV_GROUP_NOTIFY = 0x1;
constexpr uint32_t MV_GROUP_DESIGNATED = 0x2;
constexpr uint32_t MV_GROUP_MASTER = 0x4;
constexpr uint32_t MV_GROUP_WINDOWED = 0x8;
constexpr uint32_t MV_GROUP_FORWARD = 0x10;
constexpr uint32_t MV_GROUP_HASHED = 0x20;
constexpr uint32_t MV_GROUP_DROP_OFFLINE = 0x40;

// Member flags.
constexpr uint32_t MV_MEMBER_FULL = 0x100;
constexpr uint32_t MV_MEMBER_ALWAYS = 0x200;
constexpr uint32_t MV_MEMBER_NO_UPDATES = 0x400;
constexpr uint32_t MV_MEMBER_HIDDEN = 0x800;

constexpr uint32_t MV_GROUP_MEMBERS_MAX = 256;
constexpr uint32_t MV_GROUP_NAME_MAX = 128;
constexpr uint32_t MV_GROUP_WINDOW_MIN = 6;
constexpr uint32_t MV_GROUP_SEND_BUFFER = 32768;

// Member entries of request 32 and of the member-list notice.
struct MV_GROUP_MEMBER_ENTRY {
  char Name[128];
  uint32_t Flags;
};
static_assert(sizeof(MV_GROUP_MEMBER_ENTRY) == 132);
static_assert(offsetof(MV_GROUP_MEMBER_ENTRY, Flags) == 128);

struct MV_GROUP_MEMBERLIST_HEAD {
  uint16_t Action;
  uint16_t Count;
};
static_assert(sizeof(MV_GROUP_MEMBERLIST_HEAD) == 4);

struct MV_GROUP_NOTICE_HEAD {
  uint32_t MemberNum;
  uint16_t Action;
  uint16_t Count;
};
static_assert(sizeof(MV_GROUP_NOTICE_HEAD) == 8);
static_assert(offsetof(MV_GROUP_NOTICE_HEAD, Action) == 4);
static_assert(offsetof(MV_GROUP_NOTICE_HEAD, Count) == 6);

struct MV_GROUP_WINDOW_INFO {
  uint32_t Item;
  char Value[256];
};
static_assert(sizeof(MV_GROUP_WINDOW_INFO) == 260);

class CMVClassGroup final : public IMVClass {
 public:
  // node: for the node's direct functions (object handles of attached links,
  // remote ids).
  explicit CMVClassGroup(IMVClassProc* proc, CMVNode* node = nullptr) : m_proc(proc), m_node(node) {}
  ~CMVClassGroup() override { Clean(); }
  CMVClassGroup(const CMVClassGroup&) = delete;
  CMVClassGroup& operator=(const CMVClassGroup&) = delete;

  // IMVClass
  void Release() override {}
  uint32_t Initialize(uint64_t context, IMVClassProc* proc, uint32_t count, uint32_t classParam) override;
  void Clean() override;
  uint32_t OnAdd(uint32_t handle, uint32_t group, uint32_t flags, uint32_t* priv) override;
  void OnDelete(uint32_t priv) override;
  uint32_t OnRequest(uint32_t priv, uint32_t method, const void* data, uint32_t size, uint32_t param) override;
  uint32_t OnExtReply(uint32_t priv, uint32_t error, const void* data, uint32_t size, uint32_t reply) override;
  uint32_t OnHandle(uint32_t priv, uint32_t event, const MV_MCAST_RESULT* result, uint32_t unit,
                    uint32_t peer) override;
  uint32_t OnReceive(uint32_t priv, uint32_t prio, uint32_t method, uint32_t value, uint32_t mode,
                     uint32_t peer) override;
  uint32_t OnDisp(uint32_t priv, uint32_t flags) override;
  void OnNotify(uint32_t priv, uint32_t code, uint32_t p1, uint32_t p2) override;
  void OnExtEvent(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void OnTimer(uint32_t seconds) override;

  // For the node.
  uint32_t AttachObject(uint32_t priv, MV_LIST_NODE* link);
  uint32_t DetachObject(uint32_t priv, MV_LIST_NODE* link);
  uint32_t PeerState(uint32_t peer, uint32_t online, uint32_t dropped);
  // With null handles only the count.
  uint32_t MemberPeers(uint32_t priv, uint32_t* handles, uint32_t* count);
  uint32_t Neighbours(uint32_t priv, uint32_t* handles, uint32_t* count) const;
  uint32_t InWindow(uint32_t priv, uint32_t peer, uint32_t size) const;
  uint32_t GroupPeer(uint32_t priv) const;

  // Inspection.
  struct MemberView {
    std::string name;
    uint32_t peer, flags, origin, work;
  };
  // The members in list order, the self member included.
  std::vector<MemberView> Members(uint32_t priv) const;
  uint32_t WorkOf(uint32_t priv) const;
  uint32_t WindowOf(uint32_t priv) const;

 private:
  struct Pending {
    uint32_t handle;  // peer (updates) or object (syncs)
    uint32_t flags;
  };
  struct Member {
    std::string name;
    uint32_t peer = 0;
    uint32_t flags = 0;
    MV_ADDR addr{};
    uint32_t origin = 0;
    uint32_t work = 0;
    std::vector<Pending> updates;
    std::vector<Pending> syncs;
  };
  struct Group {
    bool used = false;
    uint32_t state = 0;
    uint32_t work = 0;
    uint32_t object = 0;
    uint32_t home = 0;
    uint32_t flags = 0;
    uint32_t designated = 0;
    std::string designatedName;
    uint32_t window = MV_GROUP_WINDOW_MIN;
    std::vector<std::unique_ptr<Member>> members;  // by address
    std::unique_ptr<std::array<std::vector<Member*>, 32>> hash;
    Member* self = nullptr;
    MV_LIST attached{};
  };
  // A member's window: before and after it, nearest first.
  struct Window {
    std::vector<Member*> before, after;
    bool Has(const Member* m) const;
  };
  struct Entry {
    std::string name;
    uint32_t flags;
  };

  Group* GroupOf(uint32_t priv);
  const Group* GroupOf(uint32_t priv) const;
  uint32_t PrivOf(const Group& g) const { return static_cast<uint32_t>(&g - m_groups.data()); }
  std::vector<uint32_t> Attached(const Group& g) const;

  // Member list.
  Member* MemberFind(const Group& g, const std::string& name) const;
  Member* MemberOfPeer(const Group& g, uint32_t peer) const;
  Member* MemberAdd(Group& g, const std::string& name, uint32_t peer, uint32_t flags, uint32_t origin);
  uint32_t MemberMove(Group& g, Member* m);
  void MemberFree(Group& g, Member* m);
  void MemberUnlink(Group& g, Member* m);
  void MemberInsert(Group& g, std::unique_ptr<Member> m);
  uint32_t MemberCount(const Group& g) const;
  size_t IndexOf(const Group& g, const Member* m) const;
  Window WindowOf(const Group& g, const Member* m, uint32_t k, uint32_t mask) const;
  uint32_t ListWindow(const Group& g) const { return g.window < 16 ? g.window : 16; }
  uint32_t PeerByName(const std::string& name, bool add);
  std::string NameOf(uint32_t object) const;

  // Syncs.
  void SyncAt(Group& g, Member* m, uint32_t object, bool withId);
  void SyncOneObject(Group& g, const std::vector<uint32_t>* peers, bool withId);
  void ForgetAt(Group& g, uint32_t peer);

  // Requests and notices.
  uint32_t SetWindow(Group& g, const void* data, uint32_t size);
  uint32_t MemberList(Group& g, const void* data, uint32_t size);
  uint32_t SetPeer(Group& g, const void* data, uint32_t size);
  void SetDesignated(Group& g, const std::string& name);
  void MemberListNotice(Group& g, const std::vector<Entry>& entries, uint32_t action, uint32_t param);
  void GroupLog(Group& g, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Protocol.
  uint32_t NewUnit(Group& g, uint16_t method, const std::vector<uint32_t>& targets);
  uint32_t SendOne(Group& g, uint16_t method, uint32_t peer, const uint8_t* data, uint32_t size);
  uint32_t SendRefRequest(Group& g, uint32_t action);
  uint32_t SendRefReply(Group& g, Member* r);
  uint32_t UpdatePayload(const Member* about, uint32_t action, uint8_t* out, uint32_t room) const;
  uint32_t SendUpdateSimple(Group& g, Member* to, Member* about, uint32_t action, uint32_t unit, bool* carried);
  uint32_t SendUpdate(Group& g, Member* to, Member* about, uint32_t action);
  void UpdateBroadcast(Group& g, Member* n, uint32_t action);
  void UpdateToMember(Group& g, Member* n, uint32_t action);
  uint32_t PeerEventPayload(const Group& g, uint8_t* out, uint32_t room) const;
  uint32_t SendPeerEvent(Group& g, Member* m);
  void PeerEventForward(Group& g, uint32_t sender);
  void RecvRefRequest(Group& g, const uint8_t* p, uint32_t n, uint32_t sender);
  void RecvRefReply(Group& g, uint32_t sub, const uint8_t* p, uint32_t n, uint32_t sender);
  void RecvRefUpdate(Group& g, const uint8_t* p, uint32_t n, uint32_t sender);
  void RecvPeerEvent(Group& g, const uint8_t* p, uint32_t n, uint32_t sender);

  // Retries.
  void PendAdd(Group& g, Member* m, std::vector<Pending>& table, uint32_t handle, uint32_t flag);
  void PendUpdate(Group& g, Member* to, const Member* about, uint32_t action);
  void SetWork(Group& g, Member* m, uint32_t flag);
  void SendMaskInst(Group& g);
  void DispAll();
  void Recompute(Group& g);

  IMVClassProc* m_proc;
  CMVNode* m_node;
  uint32_t m_own = 0;
  uint32_t m_seconds = 0;
  uint32_t m_textMode = 0;
  std::vector<Group> m_groups;
  std::vector<uint8_t> m_recv;  // the message being read
  std::vector<uint8_t> m_send;  // outgoing member lists
};
