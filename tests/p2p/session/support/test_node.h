// A node on the session fabric with a recording data class at index 4 and a
// recording owner, and small tables.
#pragma once
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "p2p/session/mv_node.h"
#include "tests/p2p/session/support/node_pump.h"
#include "tests/p2p/session/support/recording_class.h"
#include "tests/p2p/session/support/recording_node_proc.h"
#include "tests/p2p/session/support/session_fabric.h"

namespace sessiontest {

inline MV_ADDR FabricAddr(uint16_t port) {
  MV_ADDR a{};
  a.ip[3] = 0x0100000A;
  a.port = port;
  return a;
}

inline MV_NODE_PARAM SmallParam(const char* name = "node") {
  MV_NODE_PARAM p{};
  std::strncpy(p.szName, name, sizeof(p.szName) - 1);
  p.uPeerMax = 40;
  p.uGroupMax = 8;
  p.uObjMax = 64;
  p.uMCastMax = 32;
  p.uHandleMax = 4;
  p.uNotifyMax = 8;
  p.uClassParam = 1;
  p.uServer = 1;  // peers admitted without a login
  return p;
}

struct TestNode {
  explicit TestNode(SessionFabric& fabric, uint16_t port = 1000, const char* name = "node")
      : param(SmallParam(name)) {
    auto ep = fabric.Endpoint(FabricAddr(port), name);
    sockets = ep.get();
    node = std::make_unique<CMVNode>(std::move(ep));
  }
  ~TestNode() { node.reset(); }
  // Attaches the data class and initialises.
  bool Start() {
    node->AttachClass(&data, MV_CLASS_DATA, 16);
    return node->Initialize(7, &owner, &param) == 1;
  }
  IMVClassProc* Proc() { return node->ClassProc(); }

  RecordingClass data;
  RecordingNodeProc owner;
  MV_NODE_PARAM param;
  FabricSockets* sockets = nullptr;
  std::unique_ptr<CMVNode> node;
};

// Peer objects for each other on a and b, joined by one session socket:
// a's handle of b and b's handle of a.
inline std::pair<uint32_t, uint32_t> JoinPeers(TestNode& a, const char* bName, TestNode& b, const char* aName) {
  const uint32_t peerB = a.node->AddObject(bName, MV_CLASS_PEER, 0, 0);
  const uint32_t peerA = b.node->AddObject(aName, MV_CLASS_PEER, 0, 0);
  uint32_t privB = 0, privA = 0;
  a.node->GetObjectPrivate(peerB, &privB);
  b.node->GetObjectPrivate(peerA, &privA);
  const auto socks = a.sockets->Connect(b.sockets, privB << 16, privA << 16);
  {
    std::lock_guard<std::recursive_mutex> lock(a.node->Lock());
    a.node->Peer().BindSocket(privB, static_cast<uint32_t>(socks.first));
  }
  {
    std::lock_guard<std::recursive_mutex> lock(b.node->Lock());
    b.node->Peer().BindSocket(privA, static_cast<uint32_t>(socks.second));
  }
  return {peerB, peerA};
}

}  // namespace sessiontest
