// The connect entry points as a node without NAT traversal needs them: a
// server enables its UDP types and treats every peer as reachable; a client
// reaches only its server. Stands in until the full connect state machine.
#pragma once
#include <cstdint>

#include "p2p/transport/mv_socket_proc.h"

class CMVSocketConnectBasic final : public IMVSocketConnect {
 public:
  explicit CMVSocketConnectBasic(CMVSocketProc& proc) : m_proc(proc) {}

  uint32_t DrivEnable() override;
  uint32_t SockConnectTry(MV_PEER* peer) override;
  uint32_t SockConnectTimer(MV_PEER* peer) override;
  void SockConnectFast(uint32_t, const MV_ADDR*, const MV_ADDR*, uint32_t) override {}
  void SockPeerReset(MV_PEER* peer) override;
  void ActSwitch(uint32_t, const MV_ADDR*, MV_BUF*) override {}
  uint32_t OnAddrUpdate(uint32_t type, const MV_ADDR* addr) override;
  void OnConnect(uint32_t, const MV_ADDR*, uint32_t) override {}

 private:
  uint32_t EnableType(uint32_t type);
  // A peer whose main address is the server's is reachable on the main type.
  bool PeerIsServer(MV_PEER* peer);

  CMVSocketProc& m_proc;
};
