// An in-process session fabric: the session sockets of several nodes joined
// without a network. Each socket direction has one FIFO ring per priority
// with a capacity in 1280-byte blocks; the six socket events are queued per
// node and handed over by Pump on the caller's thread, as the socket
// module's dispatch thread would.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/session/mv_session_sockets.h"

namespace sessiontest {

struct FabricEvent {
  uint32_t code, prio, method, v1, v2, v3;
  uint32_t answer;
  int32_t sock = -1;  // a receive names the owner of this socket when handed over
};

class FabricSockets;

class SessionFabric {
 public:
  explicit SessionFabric(uint32_t ringBlocks = 16) : m_ringBlocks(ringBlocks) {}
  ~SessionFabric();
  SessionFabric(const SessionFabric&) = delete;
  SessionFabric& operator=(const SessionFabric&) = delete;

  // Sockets for one node at addr (a node owns them; the fabric must outlive it).
  std::unique_ptr<FabricSockets> Endpoint(const MV_ADDR& addr, const char* name = "");
  void SetRingBlocks(uint32_t blocks);
  // Acknowledgements wait until released (a deleted socket discards them).
  void HoldAcks(bool hold);
  void ReleaseAcks();
  // Hands every queued event to its node; the number handed over.
  uint32_t Pump();
  uint32_t Pending();

 private:
  friend class FabricSockets;
  struct Msg {
    uint32_t prio, method, sub, object, value, tag, blocks;
    std::vector<uint8_t> data;
  };
  struct Held {
    FabricSockets* ep;
    uint32_t sock;
    FabricEvent ev;
  };
  void Detach(FabricSockets* ep);
  FabricSockets* Find(const MV_ADDR& addr);

  std::mutex m_mu;
  uint32_t m_ringBlocks;
  bool m_hold = false;
  std::vector<FabricSockets*> m_eps;
  std::vector<Held> m_held;
  uint32_t m_newSeq = 1;
};

class FabricSockets final : public ISessionSockets {
 public:
  FabricSockets(SessionFabric* fabric, const MV_ADDR& addr, const char* name);
  ~FabricSockets() override;

  // Test controls.
  bool failInitialize = false;
  // The session name stays as given: SetSelfName changes nothing.
  bool fixedName = false;
  MV_SOCK_PARAM lastParam{};
  std::vector<FabricEvent> Delivered();
  // Forgets the events delivered so far (a long-running rig keeps none).
  void ClearDelivered();
  // Closes a session from this side as a transfer give-up would: both ends
  // get a close event with reason 1.
  void Drop(uint32_t sock);
  // Connects a new socket of this endpoint to one of other; both get the
  // connect event. The two socket ids.
  std::pair<int32_t, int32_t> Connect(FabricSockets* other, uint32_t owner, uint32_t otherOwner);
  uint32_t QueuedAt(uint32_t sock, uint32_t prio);
  const MV_ADDR& Addr() const { return m_addr; }

  // ISessionSockets
  void SetNode(IMVSocketNode* node) override;
  void SetParam(const MV_SOCK_PARAM* param) override;
  uint32_t Initialize() override;
  void Clean() override;
  uint32_t CleanAll() override;
  int32_t Add(MV_ADDR* addr, uint32_t newHandle, uint32_t owner) override;
  int32_t Send(uint32_t uSock, MV_SOCK_IO* io, uint32_t flags) override;
  int32_t Receive(uint32_t uSock, MV_SOCK_IO* io) override;
  void Delete(uint32_t uSock) override;
  int32_t SendRemain(uint32_t uSock, uint32_t prio) override;
  int32_t ReceiveRemain(uint32_t uSock, uint32_t prio) override;
  int32_t ReceiveHead(uint32_t uSock, uint32_t prio, uint32_t* object, uint32_t* method) override;
  uint32_t GetPeerName(uint32_t uSock, char* out, uint32_t size) override;
  uint32_t GetPeerAddrInfo(uint32_t uSock, uint32_t* through, MV_ADDR* main, MV_ADDR* local, MV_ADDR* remote,
                           MV_ADDR* target, MV_ADDR* extra) override;
  uint32_t SetSelfName(const char* name) override;
  uint32_t SetPeer(uint32_t uSock, uint32_t owner) override;
  uint32_t SetPeerAddr(uint32_t, const MV_ADDR*) override { return 1; }
  uint32_t SetSvrAddr(const MV_ADDR*) override { return 1; }
  uint32_t SetAddr(const MV_ADDR* addr) override;
  uint32_t GetAddr(MV_ADDR* out, uint32_t kind) override;
  uint32_t SetRelayList(const MV_RELAY_ITEM*, uint32_t) override { return 1; }
  uint32_t DrivRequest(uint32_t, void*) override { return 0; }

 private:
  friend class SessionFabric;
  struct Sock {
    bool used = false;
    bool connected = false;
    uint32_t owner = 0;
    FabricSockets* peer = nullptr;
    uint32_t peerSock = 0;
    std::deque<SessionFabric::Msg> rings[MV_SOCK_PRIOS];  // incoming
  };
  Sock* SockOf(uint32_t sock);
  uint32_t Used(const Sock& s, uint32_t prio) const;
  int32_t NewSock(uint32_t owner);
  void Post(uint32_t code, uint32_t prio, uint32_t method, uint32_t v1, uint32_t v2, uint32_t v3);
  void Unlink(uint32_t sock, bool notifyPeer);

  SessionFabric* m_fabric;
  MV_ADDR m_addr;
  MV_ADDR m_ownAddr{};
  std::string m_name;
  IMVSocketNode* m_node = nullptr;
  bool m_running = false;
  std::vector<Sock> m_socks;
  std::map<uint32_t, std::pair<FabricSockets*, uint32_t>> m_news;
  std::deque<FabricEvent> m_events;
  std::vector<FabricEvent> m_delivered;
};

}  // namespace sessiontest
