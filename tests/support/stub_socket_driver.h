// A socket driver that does nothing by itself: it keeps the process, sends
// nowhere (reporting every byte sent) and knows no peer. Test drivers
// override what they script.
#pragma once
#include <cstdint>

#include "p2p/transport/mv_socket_driv.h"

namespace brisca::test {

class StubSocketDriver : public IMVSocketDriv {
 public:
  uint32_t DrivRequest(uint32_t, void*) override { return 0; }
  uint32_t Initialize(IMVSocketProc* proc, uint32_t, uint32_t, uint32_t) override {
    m_proc = proc;
    return 1;
  }
  void Clean() override {}
  uint32_t Enable(uint32_t, uint32_t) override { return 1; }
  int32_t Send(const MV_ADDR*, MV_BUF* buf, const MV_ADDR*, uint32_t) override {
    return static_cast<int32_t>(buf->length);
  }
  uint32_t GetPeerInfo(const MV_ADDR*, uint32_t*, MV_ADDR*, MV_ADDR*, MV_ADDR*) override { return 0; }
  void Tunnel(const MV_ADDR*, const MV_ADDR*, const MV_ADDR*) override {}
  void DeleteSock(const MV_ADDR*) override {}
  uint32_t SetSvrAddr(const MV_ADDR*) override { return 1; }
  uint32_t SetOwnAddr(const MV_ADDR*) override { return 1; }
  void SelectProc(MV_SOCK_FD, uint32_t, uint32_t, uint32_t) override {}
  void MessageProc(uint32_t, uint32_t, uint32_t) override {}
  void TimerProc(uint32_t) override {}

 protected:
  IMVSocketProc* m_proc = nullptr;
};

}  // namespace brisca::test
