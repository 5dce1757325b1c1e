// Two nodes joined by one session socket on the in-process fabric, for
// fuzz targets that deliver messages as the peer's session would.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>

#include "p2p/session/mv_node.h"
#include "tests/p2p/session/support/session_fabric.h"

namespace fuzzrig {

inline MV_ADDR At(uint16_t port) {
  MV_ADDR a{};
  a.ip[3] = 0x0100000A;
  a.port = port;
  return a;
}

class Owner final : public IMVNodeProc {
 public:
  int32_t OnReply(uint32_t, uint32_t, const void*, uint32_t, uint32_t) override { return 0; }
  int32_t OnExtRequest(uint32_t, uint32_t, const void*, uint32_t, uint32_t, uint32_t) override { return 0; }
};

// A node with its own object named name.
struct Side {
  Side(sessiontest::SessionFabric& fabric, uint16_t port, const char* name, uint32_t server) {
    auto ep = fabric.Endpoint(At(port), name);
    sockets = ep.get();
    node = std::make_unique<CMVNode>(std::move(ep));
    MV_NODE_PARAM p{};
    std::strncpy(p.szName, name, sizeof(p.szName) - 1);
    p.uPeerMax = 8;
    p.uGroupMax = 4;
    p.uObjMax = 32;
    p.uMCastMax = 16;
    p.uHandleMax = 16;
    p.uNotifyMax = 16;
    p.uServer = server;
    node->Initialize(1, &owner, &p);
    node->AddObject(name, MV_CLASS_PEER, 0, 0x10001);
  }
  Owner owner;
  sessiontest::FabricSockets* sockets = nullptr;
  std::unique_ptr<CMVNode> node;
};

// a and b with peer objects for each other (flags as given), their session
// bound at both ends.
struct Pair {
  Pair(const char* aName, uint32_t aServer, uint32_t aPeerFlags, const char* bName, uint32_t bServer,
       uint32_t bPeerFlags)
      : a(fabric, 1, aName, aServer), b(fabric, 2, bName, bServer) {
    peerAtA = a.node->AddObject(bName, MV_CLASS_PEER, 0, aPeerFlags);
    peerAtB = b.node->AddObject(aName, MV_CLASS_PEER, 0, bPeerFlags);
    uint32_t pa = 0, pb = 0;
    a.node->GetObjectPrivate(peerAtA, &pa);
    b.node->GetObjectPrivate(peerAtB, &pb);
    const auto socks = a.sockets->Connect(b.sockets, pa << 16, pb << 16);
    {
      std::lock_guard<std::recursive_mutex> lock(a.node->Lock());
      a.node->Peer().BindSocket(pa, static_cast<uint32_t>(socks.first));
    }
    {
      std::lock_guard<std::recursive_mutex> lock(b.node->Lock());
      b.node->Peer().BindSocket(pb, static_cast<uint32_t>(socks.second));
    }
    sockA = static_cast<uint32_t>(socks.first);
    sockB = static_cast<uint32_t>(socks.second);
  }
  void Settle() {
    for (int i = 0; i < 64 && fabric.Pump() != 0; ++i) {
      a.node->WaitIdle(2000);
      b.node->WaitIdle(2000);
    }
    a.node->WaitIdle(2000);
    b.node->WaitIdle(2000);
    a.sockets->ClearDelivered();
    b.sockets->ClearDelivered();
  }
  // Sends io from side on its socket, under its lock.
  static void Send(Side& side, uint32_t sock, MV_SOCK_IO* io) {
    std::lock_guard<std::recursive_mutex> lock(side.node->Lock());
    side.node->Sockets().Send(sock, io, 0);
  }
  sessiontest::SessionFabric fabric{64};
  Side a, b;
  uint32_t peerAtA = 0, peerAtB = 0, sockA = 0, sockB = 0;
};

}  // namespace fuzzrig
