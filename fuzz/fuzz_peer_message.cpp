// Peer messages as a stranger's session delivers them: every method, both
// sides (a server node and a client node), any sub flags and payload.
// Input: byte 0 picks the receiving side, byte 1 the method, byte 2 the sub
// flags, byte 3 the value; the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "p2p/session/mv_node.h"
#include "p2p/session/mv_peer_proto.h"
#include "tests/p2p/session/support/session_fabric.h"

namespace {

MV_ADDR At(uint16_t port) {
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

struct Rig {
  Rig() : server(fabric, 1, "srv", 1), client(fabric, 2, "cli", 0) {
    const uint32_t toClient = server.node->AddObject("cli", MV_CLASS_PEER, 0, 0);
    const uint32_t toServer = client.node->AddObject("srv", MV_CLASS_PEER, 0, 0x10002);
    uint32_t a = 0, b = 0;
    server.node->GetObjectPrivate(toClient, &a);
    client.node->GetObjectPrivate(toServer, &b);
    const auto socks = server.sockets->Connect(client.sockets, a << 16, b << 16);
    {
      std::lock_guard<std::recursive_mutex> lock(server.node->Lock());
      server.node->Peer().BindSocket(a, static_cast<uint32_t>(socks.first));
    }
    {
      std::lock_guard<std::recursive_mutex> lock(client.node->Lock());
      client.node->Peer().BindSocket(b, static_cast<uint32_t>(socks.second));
    }
    toward[0] = static_cast<uint32_t>(socks.second);  // the client sends to the server
    toward[1] = static_cast<uint32_t>(socks.first);
    Settle();
  }
  void Settle() {
    for (int i = 0; i < 64 && fabric.Pump() != 0; ++i) {
      server.node->WaitIdle(2000);
      client.node->WaitIdle(2000);
    }
    server.node->WaitIdle(2000);
    client.node->WaitIdle(2000);
  }
  sessiontest::SessionFabric fabric{64};
  Side server, client;
  uint32_t toward[2] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig();
  if (size < 4 || size > 8192) return 0;
  const bool toServer = (data[0] & 1) == 0;
  Side& from = toServer ? rig->client : rig->server;
  MV_SOCK_IO io{};
  io.uMethod = static_cast<uint16_t>(data[1] % 16);
  io.usSub = data[2] & 3;
  io.uValue = data[3];
  io.uSize = static_cast<uint32_t>(size - 4);
  io.pData = const_cast<uint8_t*>(data + 4);
  if (io.uSize != 0) {
    std::lock_guard<std::recursive_mutex> lock(from.node->Lock());
    from.node->Sockets().Send(rig->toward[toServer ? 0 : 1], &io, 0);
  }
  rig->Settle();
  return 0;
}
