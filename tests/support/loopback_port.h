// Ports on 127.0.0.1 with nobody behind them.
#pragma once
#include <sys/socket.h>

#include <cstdint>

namespace brisca::test {

// True when a socket can be bound to ::1 (tests of IPv6 paths skip otherwise).
bool LoopbackV6Available();

// Bound once by the kernel's choice, then closed: another socket may take it later.
uint16_t UnusedLoopbackPort(int socketType = SOCK_STREAM);

// A TCP socket listening on 127.0.0.1 at a port of the kernel's choice (in *port); -1 on failure.
int ListeningLoopbackSocket(uint16_t* port, int backlog = 8);

// A TCP port held by a bound socket that never listens: a connect to it is refused for as long
// as this object lives, and no other socket (nor a connect's own end) can take the port.
class ClosedLoopbackPort {
 public:
  ClosedLoopbackPort();
  ~ClosedLoopbackPort();
  ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
  ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace brisca::test
