// The network calls of the socket drivers behind one interface, so a driver
// can run on the system's sockets or on a scripted network in tests.
//
// Semantics every implementation keeps:
// - results are the system call's result, or -1 with the error in Errno();
// - IPv6 sockets are IPv6 only (IPV6_V6ONLY);
// - sends never raise SIGPIPE; a non-zero ttl applies to that one datagram
//   and never to the socket;
// - a datagram larger than the receive buffer is dropped (-1, EMSGSIZE).
#pragma once
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "p2p/transport/mv_addr.h"

class IMVNetIo {
 public:
  virtual ~IMVNetIo() = default;

  // family AF_INET or AF_INET6, type SOCK_DGRAM or SOCK_STREAM; the socket is
  // non-blocking and close-on-exec.
  virtual int Socket(int family, int type) = 0;
  virtual int Close(int fd) = 0;
  virtual int SetSockOpt(int fd, int level, int name, const void* value, socklen_t len) = 0;
  virtual int GetSockOpt(int fd, int level, int name, void* value, socklen_t* len) = 0;
  virtual int Bind(int fd, const sockaddr* addr, socklen_t len) = 0;
  virtual int GetSockName(int fd, sockaddr* addr, socklen_t* len) = 0;
  // Non-blocking connect: 0 connected, -1 with EINPROGRESS while it runs.
  virtual int Connect(int fd, const sockaddr* addr, socklen_t len) = 0;
  virtual ssize_t SendTo(int fd, const void* data, size_t len, const sockaddr* to, socklen_t tolen,
                         uint32_t ttl) = 0;
  virtual ssize_t RecvFrom(int fd, void* buf, size_t cap, sockaddr* from, socklen_t* fromlen) = 0;
  virtual int Poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;
  // The error of the last failed call on this thread.
  virtual int Errno() = 0;
};

// The system's sockets.
class CMVNetIoSys final : public IMVNetIo {
 public:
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
};

// The process-wide system instance.
IMVNetIo* mvNetIoSys();

// IPv4 conversions between the engine address and sockaddr_in.
struct sockaddr_in;
void mvAddrToSockIn4(const MV_ADDR* addr, sockaddr_in* out);
void mvSockIn4ToAddr(const sockaddr_in* in, MV_ADDR* out);
