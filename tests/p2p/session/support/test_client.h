// A client node for peer-class tests, with the data class at index 4, a
// recording owner, and a clock that drives several nodes in step.
#pragma once
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "p2p/session/mv_class_data.h"
#include "p2p/session/mv_node.h"
#include "p2p/session/mv_peer_proto.h"
#include "tests/p2p/session/support/node_pump.h"
#include "tests/p2p/session/support/recording_node_proc.h"
#include "tests/p2p/session/support/session_fabric.h"
#include "tests/p2p/session/support/test_node.h"
#include "tests/p2p/session/support/test_server.h"

namespace sessiontest {

class TestClient {
 public:
  TestClient(SessionFabric& fabric, const MV_ADDR& addr, const char* sessionName, uint32_t textMode = 0)
      : m_textMode(textMode) {
    // The raw pointer is taken before the move gives the sockets to the node, so it is valid only
    // while node lives.
    auto ep = fabric.Endpoint(addr, sessionName);
    sockets = ep.get();
    node = std::make_unique<CMVNode>(std::move(ep));
  }
  // On any session sockets (the real socket module, say).
  explicit TestClient(std::unique_ptr<ISessionSockets> sockets, uint32_t textMode = 0)
      : node(std::make_unique<CMVNode>(std::move(sockets))), m_textMode(textMode) {}
  // The node was given pointers to data and owner, so it is destroyed while both still exist.
  ~TestClient() { node.reset(); }
  // The parameter server goes into the node parameters and hides the member of the same name,
  // which stays untouched. peerMax is read here, so a test changes it before Start.
  bool Start(uint32_t server = 0) {
    node->AttachClass(&data, MV_CLASS_DATA, 16);
    const MV_NODE_PARAM p = mvServerAppParam("client", server, m_textMode, peerMax);
    return node->Initialize(2, &owner, &p) == 1;
  }
  // The server peer object, pointed at addr.
  uint32_t AddServer(const MV_ADDR& addr, uint32_t flags = 0x10002) {
    // The handle stays in the member, where Login finds it, even when setting the address fails
    // and 0 is returned.
    server = node->AddObject(kMvServerObjectName, MV_CLASS_PEER, 0, flags);
    MV_PEER_ADDR_INFO info{};
    info.Addr = addr;
    return server != 0 && node->ObjectRequest(server, MV_METH_PEER_SETADDR, &info, sizeof(info), 0) == 0 ? server
                                                                                                          : 0;
  }
  uint32_t Login(const char* user, const char* pass, uint32_t handle = 0x100) {
    // Zeroed fields and copies of at most size minus one keep the strings terminated; a longer one
    // is cut.
    MV_PEER_LOGIN_INFO info{};
    std::strncpy(info.User, user, sizeof(info.User) - 1);
    std::strncpy(info.Pass, pass, sizeof(info.Pass) - 1);
    std::strncpy(info.Param, "p", sizeof(info.Param) - 1);
    return node->ObjectRequest(server, MV_METH_PEER_LOGIN, &info, sizeof(info), handle);
  }
  // The owner's replies with this handle.
  std::vector<OwnerCall> Replies(uint32_t handle) {
    std::vector<OwnerCall> out;
    for (const OwnerCall& c : owner.Calls()) {
      if (c.reply && c.reply_handle == handle) out.push_back(c);
    }
    return out;
  }
  std::vector<OwnerCall> ExtRequests(uint32_t method) {
    std::vector<OwnerCall> out;
    for (const OwnerCall& c : owner.Calls()) {
      if (!c.reply && c.word == method) out.push_back(c);
    }
    return out;
  }
  // The class is called directly here, not through a node request, so the node lock is taken
  // first.
  uint32_t Status(uint32_t peer) {
    std::lock_guard<std::recursive_mutex> lock(node->Lock());
    return node->ClassProc()->PeerStatus(peer);
  }

  uint32_t peerMax = 32;  // peer table size
  CMVClassData data;
  RecordingNodeProc owner;
  FabricSockets* sockets = nullptr;  // on the fabric only
  std::unique_ptr<CMVNode> node;
  uint32_t server = 0;

 private:
  uint32_t m_textMode;
};

// Drives the nodes' 50 ms ticks in step, handing socket events over and
// running dispatch to idle after each 100 ms.
class Clock {
 public:
  Clock(SessionFabric& fabric, std::initializer_list<CMVNode*> nodes) : m_fabric(fabric), m_nodes(nodes) {}
  Clock(SessionFabric& fabric, std::vector<CMVNode*> nodes) : m_fabric(fabric), m_nodes(std::move(nodes)) {}
  // Nodes can queue new events while they work, so a round that moved 3 events is followed by
  // another; only a round that moved none and left none pending ends with true. False means a node
  // did not become idle or 10000 rounds were used up.
  bool Run() {
    for (int round = 0; round < 10000; ++round) {
      const uint32_t moved = m_fabric.Pump();
      for (CMVNode* n : m_nodes) {
        if (!n->WaitIdle(kIdleWaitMs)) return false;
      }
      if (moved == 0 && m_fabric.Pending() == 0) return true;
    }
    return false;
  }
  // Rounds to tenths of a second: 1.5 gives 15 steps and 30 ticks, while 0.04 gives no step and
  // returns true.
  bool Seconds(double s) {
    const int steps = static_cast<int>(s * 10 + 0.5);
    for (int i = 0; i < steps; ++i) {
      for (int t = 0; t < 2; ++t) {
        m_ms += 50;
        for (CMVNode* n : m_nodes) n->TimerTick(m_ms);
      }
      if (!Run()) return false;
    }
    return true;
  }

 private:
  SessionFabric& m_fabric;
  std::vector<CMVNode*> m_nodes;
  // Carries over between calls to Seconds: the first tick is 1050 and later calls go on from the
  // last value.
  uint32_t m_ms = 1000;
};

}  // namespace sessiontest
