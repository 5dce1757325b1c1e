// The group class (class index 1): one record per group object with the node
// objects attached to it and its member peers. This form keeps the records,
// the member lists and the queries the node relies on; the membership
// protocol builds on it.
#pragma once
#include <cstdint>
#include <vector>

#include "p2p/session/mv_class.h"
#include "p2p/transport/mv_list.h"

class CMVNode;

class CMVClassGroup final : public IMVClass {
 public:
  // node: for the node's direct functions (peer state, group notices).
  explicit CMVClassGroup(IMVClassProc* proc, CMVNode* node = nullptr) : m_proc(proc), m_node(node) {}
  ~CMVClassGroup() override { Clean(); }

  // IMVClass
  void Release() override {}
  uint32_t Initialize(uint64_t context, IMVClassProc* proc, uint32_t count, uint32_t classParam) override;
  void Clean() override;
  uint32_t OnAdd(uint32_t handle, uint32_t group, uint32_t flags, uint32_t* priv) override;
  void OnDelete(uint32_t priv) override;
  uint32_t OnRequest(uint32_t priv, uint32_t method, const void* data, uint32_t size, uint32_t param) override {
    return 1;
  }
  uint32_t OnExtReply(uint32_t priv, uint32_t error, const void* data, uint32_t size, uint32_t reply) override {
    return 0;
  }
  uint32_t OnHandle(uint32_t priv, uint32_t event, const MV_MCAST_RESULT* result, uint32_t unit,
                    uint32_t peer) override {
    return 1;
  }
  uint32_t OnReceive(uint32_t priv, uint32_t prio, uint32_t method, uint32_t value, uint32_t mode,
                     uint32_t peer) override {
    return 0;
  }
  uint32_t OnDisp(uint32_t priv, uint32_t flags) override { return 0; }
  void OnNotify(uint32_t priv, uint32_t code, uint32_t p1, uint32_t p2) override {}
  void OnExtEvent(uint32_t instance, uint32_t a, uint32_t b, uint32_t c, uint32_t value) override {}
  void OnTimer(uint32_t seconds) override {}

  // For the node.
  uint32_t AttachObject(uint32_t priv, MV_LIST_NODE* link);
  uint32_t DetachObject(uint32_t priv, MV_LIST_NODE* link);
  uint32_t PeerState(uint32_t peer, uint32_t online, uint32_t dropped) { return 1; }
  // With null handles only the count.
  uint32_t MemberPeers(uint32_t priv, uint32_t* handles, uint32_t* count) const;
  uint32_t Neighbours(uint32_t priv, uint32_t* handles, uint32_t* count) const;
  uint32_t InWindow(uint32_t priv, uint32_t peer, uint32_t size) const { return 0; }
  uint32_t GroupPeer(uint32_t priv) const { return 0; }

  // The member peers of a group, until membership is kept in step.
  uint32_t SetMemberPeers(uint32_t priv, const uint32_t* peers, uint32_t count);
  CMVNode* Node() const { return m_node; }

 private:
  struct Record {
    uint32_t used = 0;
    uint32_t object = 0;
    MV_LIST attached{};
    std::vector<uint32_t> peers;
  };
  Record* RecordOf(uint32_t priv);
  const Record* RecordOf(uint32_t priv) const;

  IMVClassProc* m_proc;
  CMVNode* m_node;
  std::vector<Record> m_records;
};
