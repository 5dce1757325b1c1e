// The UDP6 driver: address type 3, peers reached by UDP over IPv6 on one
// socket, without NAT traversal.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "p2p/transport/mv_socket_driv.h"

class CMVSocketUDP6 final : public IMVSocketDriv {
 public:
  CMVSocketUDP6() = default;
  ~CMVSocketUDP6() override;
  CMVSocketUDP6(const CMVSocketUDP6&) = delete;
  CMVSocketUDP6& operator=(const CMVSocketUDP6&) = delete;

  uint32_t DrivRequest(uint32_t, void*) override { return 0; }
  uint32_t Initialize(IMVSocketProc* proc, uint32_t server, uint32_t size, uint32_t param) override;
  void Clean() override;
  uint32_t Enable(uint32_t type, uint32_t flag) override;
  int32_t Send(const MV_ADDR* addr, MV_BUF* buf, const MV_ADDR* via, uint32_t flag) override;
  uint32_t GetPeerInfo(const MV_ADDR* addr, uint32_t* through, MV_ADDR* addr1, MV_ADDR* addr2, MV_ADDR* addr3) override;
  void Tunnel(const MV_ADDR*, const MV_ADDR*, const MV_ADDR*) override {}
  void DeleteSock(const MV_ADDR*) override {}
  uint32_t SetSvrAddr(const MV_ADDR*) override { return 1; }
  uint32_t SetOwnAddr(const MV_ADDR* addr) override;
  void SelectProc(MV_SOCK_FD socket, uint32_t mask, uint32_t param, uint32_t tick) override;
  void MessageProc(uint32_t code, uint32_t p1, uint32_t p2) override;
  void TimerProc(uint32_t) override {}

  // The own (bound) address. 1/0.
  uint32_t GetOwnAddr(MV_ADDR* out);

 private:
  uint32_t SockOpen();
  void SockClose();

  IMVSocketProc* m_proc = nullptr;
  uint32_t m_server = 0;
  std::atomic<uint32_t> m_enabled{0};  // read by the select thread for its loop-back reports
  std::mutex m_cs;  // socket and own address: the select thread reads while callers enable
  int m_fd = -1;
  MV_ADDR m_own{};
  std::vector<uint8_t> m_rx;  // select thread only
};
