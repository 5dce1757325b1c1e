// The select thread hands a ready socket to its driver only while the socket
// is still registered: one driver call may remove another socket whose
// readiness the same poll pass already saw.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/transport/mv_socket_proc.h"

namespace {

// Starts a real CMVSocketProc over two loopback UDP sockets that are readable beforehand, and
// checks that dropping one from inside the other's callback keeps it from being delivered. The
// proc passes itself in through Initialize, Enable registers both sockets with it, and SelectProc
// drains the socket it is given, logs it and, for the first socket, takes out the second. The test
// thread polls the log through Calls while SelectProc may be adding to it, so both sides hold
// m_mu.
class TwoSocketDriver final : public IMVSocketDriv {
 public:
  TwoSocketDriver() {
    for (int& fd : m_fd) {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
  }
  ~TwoSocketDriver() override {
    for (int fd : m_fd) close(fd);
  }
  // Makes both sockets readable.
  void Poke() {
    // Each socket sends one byte to itself. The constructor bound it to port 0, so the system's
    // chosen port has to be read back with getsockname.
    for (int fd : m_fd) {
      sockaddr_in sa{};
      socklen_t len = sizeof(sa);
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      const char b = 1;
      sendto(fd, &b, 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
  }
  std::vector<int> Calls() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_calls;
  }
  int Fd(int i) const { return m_fd[i]; }

  uint32_t DrivRequest(uint32_t, void*) override { return 0; }
  uint32_t Initialize(IMVSocketProc* proc, uint32_t, uint32_t, uint32_t) override {
    m_proc = proc;
    return 1;
  }
  void Clean() override {}
  uint32_t Enable(uint32_t, uint32_t flag) override {
    if (flag != 0) {
      for (int fd : m_fd) m_proc->RegisterSocket(MV_ADDR_TYPE_UDP4, static_cast<MV_SOCK_FD>(fd), MV_SEL_READ, 0);
    }
    return 1;
  }
  int32_t Send(const MV_ADDR*, MV_BUF*, const MV_ADDR*, uint32_t) override { return -1; }
  uint32_t GetPeerInfo(const MV_ADDR*, uint32_t*, MV_ADDR*, MV_ADDR*, MV_ADDR*) override { return 0; }
  void Tunnel(const MV_ADDR*, const MV_ADDR*, const MV_ADDR*) override {}
  void DeleteSock(const MV_ADDR*) override {}
  uint32_t SetSvrAddr(const MV_ADDR*) override { return 1; }
  uint32_t SetOwnAddr(const MV_ADDR*) override { return 1; }
  void SelectProc(MV_SOCK_FD socket, uint32_t, uint32_t, uint32_t) override {
    const int fd = static_cast<int>(socket);
    char b[16];
    // The socket is non-blocking, so recv fails once the queue is empty and the loop ends instead
    // of hanging the select thread.
    while (recv(fd, b, sizeof(b), 0) > 0) {
    }
    {
      // The inner scope releases m_mu before RegisterSocket is called below, so this driver does
      // not call into the proc while holding its own lock.
      std::lock_guard<std::mutex> lock(m_mu);
      m_calls.push_back(fd);
    }
    // The first socket's call removes the second.
    if (fd == m_fd[0]) m_proc->RegisterSocket(MV_ADDR_TYPE_UDP4, static_cast<MV_SOCK_FD>(m_fd[1]), 0, 0);
  }
  void MessageProc(uint32_t, uint32_t, uint32_t) override {}
  void TimerProc(uint32_t) override {}

 private:
  IMVSocketProc* m_proc = nullptr;
  int m_fd[2];
  std::mutex m_mu;
  std::vector<int> m_calls;
};

}  // namespace

TEST(SocketProcSelect, ASocketRemovedDuringThePassIsNotHandedOn) {
  auto drv = std::make_unique<TwoSocketDriver>();
  // SetDriver takes over the unique_ptr, so this plain pointer is the test's way to the driver. It
  // is still read after Clean, which relies on proc keeping the driver until it goes out of scope.
  TwoSocketDriver* d = drv.get();
  CMVSocketProc proc;
  proc.timing.secondMs = 3600000;
  proc.SetDriver(MV_DRIV_UDP4, std::move(drv));
  d->Poke();  // both readable before the first poll
  MV_SOCK_PROC_INIT init{};
  init.uServer = 1;
  init.uSockCount = 4;
  MV_ADDR own{};
  own.ip[3] = htonl(INADDR_LOOPBACK);
  proc.SetAddr(&own);
  ASSERT_EQ(proc.Initialize(&init), 1u);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (d->Calls().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  proc.Clean();
  const std::vector<int> calls = d->Calls();
  // An empty log would let the loop below pass without having checked anything.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], d->Fd(0));
  for (int fd : calls) EXPECT_NE(fd, d->Fd(1));
}
