// A server and n client nodes "m0".."m<n-1>" logged in over the session
// fabric, for group tests: m0 holds the group's master object, the others
// join it as their home peer.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "p2p/session/mv_class_group.h"
#include "tests/p2p/session/support/group_records.h"
#include "tests/p2p/session/support/test_client.h"

namespace sessiontest {

constexpr char kGroupName[] = "grp";
constexpr uint32_t kBatch = 16;

class GroupNet {
 public:
  // False when a node did not start or log in.
  bool Start(uint32_t n) {
    server.peerMax = n + 8;
    for (uint32_t i = 0; i < n; ++i) server.AddUser(Name(i), "pw");
    if (!server.Start()) return false;
    std::vector<CMVNode*> all{&server.Node()};
    for (uint32_t i = 0; i < n; ++i) {
      auto c = std::make_unique<TestClient>(fabric, FabricAddr(static_cast<uint16_t>(6001 + i)), Name(i).c_str());
      c->peerMax = n + 8;
      if (!c->Start()) return false;
      all.push_back(c->node.get());
      nodes.push_back(std::move(c));
    }
    clock = std::make_unique<Clock>(fabric, all);
    // In batches: the server keeps a new session's entry (32 at least) until
    // the entry expires.
    for (uint32_t first = 0; first < n; first += kBatch) {
      const uint32_t last = std::min(n, first + kBatch);
      for (uint32_t i = first; i < last; ++i) {
        if (nodes[i]->AddServer(FabricAddr(6000)) == 0) return false;
      }
      if (!clock->Run()) return false;
      for (uint32_t i = first; i < last; ++i) {
        if (nodes[i]->Login(Name(i).c_str(), "pw", 1) != MV_REQ_LATER) return false;
      }
      if (!clock->Run()) return false;
      for (uint32_t i = first; i < last; ++i) {
        if (nodes[i]->Replies(1).size() != 1) {
          ADD_FAILURE() << "no login reply at " << i;
          return false;
        }
      }
      if (last < n && !clock->Seconds(7)) return false;
    }
    return true;
  }
  static std::string Name(uint32_t i) { return "m" + std::to_string(i); }
  CMVNode& Node(uint32_t i) { return *nodes[i]->node; }

  // The master's group object on m0.
  uint32_t AddMaster(uint32_t flags, uint32_t window = 0) {
    groups.assign(nodes.size(), 0);
    groups[0] = Node(0).AddObject(kGroupName, MV_CLASS_GROUP, 0, flags | MV_GROUP_MASTER);
    if (window != 0) {
      MV_GROUP_WINDOW_INFO info{};
      std::snprintf(info.Value, sizeof(info.Value), "%u", window);
      EXPECT_EQ(Node(0).ObjectRequest(groups[0], MV_METH_GROUP_SETWINDOW, &info, sizeof(info), 0), 0u);
    }
    return groups[0];
  }
  // Node i's group object with m0 as its home peer, once both ends know
  // each other (a node reads nothing from a peer it has not taken in yet).
  uint32_t Join(uint32_t i, uint32_t flags = 0) {
    const uint32_t home = Node(i).AddObject("m0", MV_CLASS_PEER, 0, 0x10000);
    if (!Run()) return 0;
    groups[i] = Node(i).AddObject(kGroupName, MV_CLASS_GROUP, home, flags);
    return groups[i];
  }
  uint32_t Priv(uint32_t i) {
    uint32_t priv = 0;
    Node(i).GetObjectPrivate(groups[i], &priv);
    return priv;
  }
  // Node i's member names in list order, the node itself included.
  std::vector<std::string> Members(uint32_t i) {
    std::lock_guard<std::recursive_mutex> lock(Node(i).Lock());
    std::vector<std::string> out;
    for (const auto& m : Node(i).Group().Members(Priv(i))) out.push_back(m.name);
    return out;
  }
  std::vector<CMVClassGroup::MemberView> Views(uint32_t i) {
    std::lock_guard<std::recursive_mutex> lock(Node(i).Lock());
    return Node(i).Group().Members(Priv(i));
  }
  bool Run() { return clock->Run(); }
  bool Seconds(double s) { return clock->Seconds(s); }

  SessionFabric fabric{64};
  TestServer server{fabric, FabricAddr(6000)};
  std::vector<std::unique_ptr<TestClient>> nodes;
  std::vector<uint32_t> groups;
  std::unique_ptr<Clock> clock;
};

}  // namespace sessiontest
