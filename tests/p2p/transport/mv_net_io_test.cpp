// The system's network calls keep the semantics the drivers rely on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "p2p/transport/mv_net_io.h"

namespace {

// Closes the descriptor at the end of the scope. A negative value is skipped, so a failed socket
// call can be wrapped first and checked afterwards.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// Binds fd to 127.0.0.1 port 0 and gives the address.
sockaddr_in BindLoopback(int fd) {
  // Port 0 lets the system choose a free port, so tests do not collide; getsockname then fills in
  // the number the senders need.
  sockaddr_in sa = Loopback(0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  return sa;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Waits at most five seconds, so a lost datagram fails the test instead of hanging it. poll also
  // returns 1 for an error or a hang-up.
  return poll(&p, 1, 5000) == 1;
}

// The TTL the datagram arrived with (IP_RECVTTL on), or -1.
int ReadTtl(int fd) {
  if (!Readable(fd)) return -1;
  char data[64];
  iovec iov{data, sizeof(data)};
  // The control buffer is read through cmsghdr pointers, so it needs that type's alignment, which
  // a plain char array does not promise.
  alignas(cmsghdr) char control[64];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  if (recvmsg(fd, &msg, 0) < 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
      int ttl;
      // Copied bytewise because the payload of a control message need not be aligned for an int.
      std::memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
      return ttl;
    }
  }
  return -1;
}

}  // namespace

TEST(NetIoSys, Ipv6SocketsAreIpv6Only) {
  IMVNetIo* io = mvNetIoSys();
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    Fd s(io->Socket(AF_INET6, type));
    ASSERT_GE(s.fd, 0);
    int v = 0;
    socklen_t len = sizeof(v);
    ASSERT_EQ(getsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, &len), 0);
    // With this option set, an IPv4 socket can bind the same port beside the IPv6 one.
    EXPECT_EQ(v, 1);
  }
}

TEST(NetIoSys, TtlAppliesToOneDatagramAndNeverToTheSocket) {
  IMVNetIo* io = mvNetIoSys();
  Fd rx(socket(AF_INET, SOCK_DGRAM, 0));
  const int on = 1;
  // Without this option the receiver gets no IP_TTL control message and ReadTtl would give -1.
  ASSERT_EQ(setsockopt(rx.fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)), 0);
  const sockaddr_in to = BindLoopback(rx.fd);
  Fd tx(io->Socket(AF_INET, SOCK_DGRAM));
  int before = 0;
  socklen_t len = sizeof(before);
  ASSERT_EQ(getsockopt(tx.fd, IPPROTO_IP, IP_TTL, &before, &len), 0);
  const char d[8] = "ttl";
  // The last argument is the TTL for this datagram; the 8 is the whole of d, zero padding
  // included.
  ASSERT_EQ(io->SendTo(tx.fd, d, sizeof(d), reinterpret_cast<const sockaddr*>(&to), sizeof(to), 4), 8);
  EXPECT_EQ(ReadTtl(rx.fd), 4);
  int after = 0;
  ASSERT_EQ(getsockopt(tx.fd, IPPROTO_IP, IP_TTL, &after, &len), 0);
  EXPECT_EQ(after, before);
  ASSERT_EQ(io->SendTo(tx.fd, d, sizeof(d), reinterpret_cast<const sockaddr*>(&to), sizeof(to), 0), 8);
  // A TTL of 0 means no override: the datagram arrives with the socket's own value, since loopback
  // delivery does not lower it.
  EXPECT_EQ(ReadTtl(rx.fd), before);
}

TEST(NetIoSys, TruncatedDatagramsAreDroppedAndEmptySocketsDoNotBlock) {
  IMVNetIo* io = mvNetIoSys();
  Fd rx(io->Socket(AF_INET, SOCK_DGRAM));
  const sockaddr_in to = BindLoopback(rx.fd);
  Fd tx(socket(AF_INET, SOCK_DGRAM, 0));
  // The first bytes differ, 1 in big and 2 in small, so the content shows which datagram was
  // received.
  char big[100] = {1}, small[10] = {2}, buf[50];
  sockaddr_in from{};
  socklen_t fromlen = sizeof(from);
  // Nothing has been sent yet, so a blocking socket would hang here.
  EXPECT_EQ(io->RecvFrom(rx.fd, buf, sizeof(buf), reinterpret_cast<sockaddr*>(&from), &fromlen), -1);
  EXPECT_TRUE(io->Errno() == EAGAIN || io->Errno() == EWOULDBLOCK);
  ASSERT_EQ(sendto(tx.fd, big, sizeof(big), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 100);
  ASSERT_EQ(sendto(tx.fd, small, sizeof(small), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 10);
  ASSERT_TRUE(Readable(rx.fd));
  // 100 bytes do not fit the 50-byte buffer. The call reports an error instead of a cut datagram,
  // and the datagram is used up, so the next read reaches the small one.
  EXPECT_EQ(io->RecvFrom(rx.fd, buf, sizeof(buf), reinterpret_cast<sockaddr*>(&from), &fromlen), -1);
  EXPECT_EQ(io->Errno(), EMSGSIZE);
  ASSERT_TRUE(Readable(rx.fd));
  // The length is both input and output, so it is set to the full size again before the next call.
  fromlen = sizeof(from);
  EXPECT_EQ(io->RecvFrom(rx.fd, buf, sizeof(buf), reinterpret_cast<sockaddr*>(&from), &fromlen), 10);
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(NetIoSys, SendingOnABrokenStreamFailsWithoutASignal) {
  IMVNetIo* io = mvNetIoSys();
  Fd listener(socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in at = BindLoopback(listener.fd);
  ASSERT_EQ(listen(listener.fd, 1), 0);
  Fd client(io->Socket(AF_INET, SOCK_STREAM));
  const int r = io->Connect(client.fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at));
  // A non-blocking connect may still be in progress; the listener becoming readable then shows
  // that a connection is waiting for accept.
  ASSERT_TRUE(r == 0 || io->Errno() == EINPROGRESS);
  ASSERT_TRUE(Readable(listener.fd));
  {
    Fd accepted(accept(listener.fd, nullptr, nullptr));
    ASSERT_GE(accepted.fd, 0);
    // Linger on with a time of zero makes close send a reset instead of an orderly end, which
    // happens when accepted leaves this block.
    linger lg{1, 0};  // close with a reset
    setsockopt(accepted.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  }
  pollfd p{client.fd, POLLIN, 0};
  // Waits until the reset has reached the client, so the sends below meet a broken connection.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  const char d[512] = {};
  ssize_t n = 0;
  // The stream is connected, so no address is passed. The loop stops at the first failure; a
  // SIGPIPE with its default action would end the test process here.
  for (int i = 0; i < 100 && n >= 0; ++i) n = io->SendTo(client.fd, d, sizeof(d), nullptr, 0, 0);
  EXPECT_EQ(n, -1);  // and the process is still here
  EXPECT_TRUE(io->Errno() == EPIPE || io->Errno() == ECONNRESET);
}
