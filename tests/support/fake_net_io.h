// A scripted network behind the network-call interface: sockets are numbers,
// datagrams to read are queued by the test with any sender, every send is
// captured with its time-to-live, connect outcomes are scripted per
// destination, and any call can be made to fail once (EAGAIN included).
//
//   brisca::test::FakeNetIo net;
//   CMVSocketUDP4 drv(&net);
//   net.Inject(fd, from, bytes);          // readable on fd
//   auto sent = net.TakeSent();           // what went out, oldest first
//   net.FailNext(FakeCall::SendTo, EAGAIN);
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "p2p/transport/mv_net_io.h"

namespace brisca::test {

enum class FakeCall { Socket, SetSockOpt, GetSockOpt, Bind, GetSockName, Connect, SendTo, RecvFrom, Poll };

struct FakeSent {
  int fd;
  MV_ADDR from;  // the socket's bound address
  MV_ADDR to;
  uint32_t ttl;
  std::vector<uint8_t> bytes;
};

class FakeNetIo final : public IMVNetIo {
 public:
  // Queues a datagram for fd from `from`.
  void Inject(int fd, const MV_ADDR& from, std::vector<uint8_t> bytes);
  // The socket bound to addr (IPv4 and port), or -1.
  int FdOf(const MV_ADDR& addr);
  std::vector<FakeSent> TakeSent();
  std::vector<FakeSent> Sent();
  // The next call of that kind fails with err (and does nothing).
  void FailNext(FakeCall call, int err);
  // A connect to `to` gives result (0 or -1) with err.
  void ScriptConnect(const MV_ADDR& to, int result, int err);
  // Sockets not closed yet.
  std::vector<int> OpenFds();
  MV_ADDR Bound(int fd);
  // Options last set on a socket (level << 16 | name).
  int Option(int fd, int level, int name);

  int Socket(int family, int type) override;
  int Close(int fd) override;
  int SetSockOpt(int fd, int level, int name, const void* value, socklen_t len) override;
  int GetSockOpt(int fd, int level, int name, void* value, socklen_t* len) override;
  int Bind(int fd, const sockaddr* addr, socklen_t len) override;
  int GetSockName(int fd, sockaddr* addr, socklen_t* len) override;
  int Connect(int fd, const sockaddr* addr, socklen_t len) override;
  ssize_t SendTo(int fd, const void* data, size_t len, const sockaddr* to, socklen_t tolen, uint32_t ttl) override;
  ssize_t RecvFrom(int fd, void* buf, size_t cap, sockaddr* from, socklen_t* fromlen) override;
  int Poll(pollfd* fds, nfds_t count, int timeoutMs) override;
  int Errno() override;

 private:
  struct Sock {
    int family;
    MV_ADDR bound{};
    std::deque<std::pair<MV_ADDR, std::vector<uint8_t>>> inbox;
    std::map<int, int> options;
  };
  // True (with the error set) when a failure was scripted for call.
  bool Failing(FakeCall call);
  int Fail(int err);

  std::mutex m_mu;
  std::map<int, Sock> m_socks;
  std::vector<FakeSent> m_sent;
  std::map<FakeCall, int> m_fail;
  std::map<uint64_t, std::pair<int, int>> m_connect;
  int m_nextFd = 100;
  uint16_t m_nextPort = 40000;
  int m_errno = 0;
};

}  // namespace brisca::test
