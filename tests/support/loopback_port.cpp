#include "tests/support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <stdexcept>

namespace brisca::test {

namespace {

// A socket bound to a port of the kernel's choice on 127.0.0.1; its port in *port.
int BindLoopback(int socketType, uint16_t* port) {
  const int fd = ::socket(AF_INET, socketType | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

bool LoopbackV6Available() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Creating an IPv6 socket can succeed on a host without ::1, so the bind decides.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Returns 0 when no port could be bound.
uint16_t UnusedLoopbackPort(int socketType) {
  uint16_t port = 0;
  const int fd = BindLoopback(socketType, &port);
  if (fd >= 0) ::close(fd);
  return port;
}

int ListeningLoopbackSocket(uint16_t* port, int backlog) {
  const int fd = BindLoopback(SOCK_STREAM, port);
  if (fd >= 0 && ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ClosedLoopbackPort::ClosedLoopbackPort() {
  fd_ = BindLoopback(SOCK_STREAM, &port_);
  // The destructor does not run after a throw here, but BindLoopback has already closed its
  // socket.
  if (fd_ < 0) throw std::runtime_error("no loopback port");
}

ClosedLoopbackPort::~ClosedLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace brisca::test
