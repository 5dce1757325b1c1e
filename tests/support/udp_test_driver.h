// A plain-UDP driver for the socket process in tests: one socket on loopback
// (127.0.0.1 or ::1, port 0 unless SetOwnAddr names one) serving a single
// address type, with hooks that drop, duplicate, reorder and delay the
// datagrams it sends.
//
//   auto drv = std::make_unique<brisca::test::UdpTestDriver>(MV_ADDR_TYPE_UDP4);
//   auto* raw = drv.get();
//   proc.SetDriver(MV_DRIV_UDP4, std::move(drv));   // before Initialize
//   raw->SetFaults({.dropRate = 0.1, .duplicateRate = 0.05, .reorderRate = 0.05});
//   raw->WaitAddress(1000);                          // bound address, once enabled
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "p2p/transport/mv_socket_driv.h"

namespace brisca::test {

struct UdpFaults {
  double dropRate = 0;        // a datagram is not sent
  double duplicateRate = 0;   // a datagram is sent twice
  double reorderRate = 0;     // a datagram is held back so that later ones overtake it
  uint32_t reorderHoldMs = 5;
  uint32_t delayMs = 0;       // added to every datagram
  uint32_t seed = 1;
};

// Sees every datagram the driver is asked to send; false drops it.
using UdpSendFilter = std::function<bool(const uint8_t* data, uint32_t len, const MV_ADDR& to)>;
// Sees every datagram before it goes to the process; false drops it.
using UdpRecvFilter = std::function<bool(const uint8_t* data, uint32_t len, const MV_ADDR& from)>;

// Loopback address helpers.
MV_ADDR Loopback4(uint16_t port);
MV_ADDR Loopback6(uint16_t port);

class UdpTestDriver final : public IMVSocketDriv {
 public:
  // type: MV_ADDR_TYPE_UDP4 (IPv4 loopback) or MV_ADDR_TYPE_UDP6 (IPv6 loopback).
  explicit UdpTestDriver(uint32_t type = MV_ADDR_TYPE_UDP4);
  ~UdpTestDriver() override;
  UdpTestDriver(const UdpTestDriver&) = delete;
  UdpTestDriver& operator=(const UdpTestDriver&) = delete;

  void SetFaults(const UdpFaults& faults);
  void SetSendFilter(UdpSendFilter filter);
  void SetRecvFilter(UdpRecvFilter filter);

  // The bound address (zero until enabled); WaitAddress waits up to timeoutMs.
  MV_ADDR Address();
  bool WaitAddress(uint32_t timeoutMs);
  uint32_t Type() const { return m_type; }

  uint64_t Sent() const { return m_sent.load(); }          // datagrams that left the socket
  uint64_t Dropped() const { return m_dropped.load(); }
  uint64_t Duplicated() const { return m_duplicated.load(); }
  uint64_t Received() const { return m_received.load(); }  // datagrams handed to the process
  uint32_t Enables() const { return m_enables.load(); }
  uint32_t TimerCalls() const { return m_timerCalls.load(); }
  uint32_t DeleteSockCalls() const { return m_deleteSocks.load(); }

  // IMVSocketDriv
  uint32_t DrivRequest(uint32_t request, void* args) override { return 0; }
  uint32_t Initialize(IMVSocketProc* proc, uint32_t server, uint32_t size, uint32_t param) override;
  void Clean() override;
  uint32_t Enable(uint32_t type, uint32_t flag) override;
  int32_t Send(const MV_ADDR* addr, MV_BUF* buf, const MV_ADDR* via, uint32_t flag) override;
  uint32_t GetPeerInfo(const MV_ADDR* addr, uint32_t* through, MV_ADDR* addr1, MV_ADDR* addr2,
                       MV_ADDR* addr3) override;
  void Tunnel(const MV_ADDR*, const MV_ADDR*, const MV_ADDR*) override {}
  void DeleteSock(const MV_ADDR*) override { ++m_deleteSocks; }
  uint32_t SetSvrAddr(const MV_ADDR*) override { return 1; }
  uint32_t SetOwnAddr(const MV_ADDR* addr) override;
  void SelectProc(MV_SOCK_FD socket, uint32_t mask, uint32_t param, uint32_t tick) override;
  void MessageProc(uint32_t code, uint32_t p1, uint32_t p2) override;
  void TimerProc(uint32_t) override { ++m_timerCalls; }

 private:
  struct Delayed {
    uint64_t dueMs;
    uint64_t seq;
    MV_ADDR to;
    std::vector<uint8_t> bytes;
    bool operator>(const Delayed& o) const { return dueMs != o.dueMs ? dueMs > o.dueMs : seq > o.seq; }
  };

  int32_t SendNow(const MV_ADDR& to, const uint8_t* data, uint32_t len);
  void Queue(const MV_ADDR& to, const uint8_t* data, uint32_t len, uint32_t delayMs);
  void DelayLoop();
  void StopDelayThread();
  void CloseSocket();

  const uint32_t m_type;
  IMVSocketProc* m_proc = nullptr;
  std::mutex m_cs;  // socket, addresses, faults, filters
  std::condition_variable m_cvAddr;
  int m_fd = -1;
  MV_ADDR m_own{};
  MV_ADDR m_bound{};
  UdpFaults m_faults;
  std::mt19937 m_rng{1};
  UdpSendFilter m_sendFilter;
  UdpRecvFilter m_recvFilter;
  uint8_t m_rx[2048];

  std::mutex m_csDelay;
  std::condition_variable m_cvDelay;
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<Delayed>> m_delayed;
  uint64_t m_delaySeq = 0;
  bool m_delayStop = false;
  std::thread m_delayThread;

  std::atomic<uint64_t> m_sent{0}, m_dropped{0}, m_duplicated{0}, m_received{0};
  std::atomic<uint32_t> m_enables{0}, m_timerCalls{0}, m_deleteSocks{0};
};

}  // namespace brisca::test
