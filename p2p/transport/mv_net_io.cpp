/*
 * Passes the interface's calls on to the system's socket functions and adds work only where the
 * interface promises more than they do: IPv6-only sockets, a TTL for one datagram, and an error
 * for a datagram that was cut. Errors travel in errno, so Errno has to be read on the same thread
 * before another call changes it. The object has no fields, so one static instance can serve every
 * caller. The two functions at the end convert IPv4 addresses for the callers of Bind, Connect,
 * SendTo and RecvFrom.
 */
#include "p2p/transport/mv_net_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int CMVNetIoSys::Socket(int family, int type) {
  const int proto = type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP;
  const int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  if (fd < 0 || family != AF_INET6) return fd;
  const int one = 1;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
    // close may overwrite errno, so the setsockopt error is kept across it and Errno reports the
    // real cause.
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int CMVNetIoSys::Close(int fd) { return close(fd); }

int CMVNetIoSys::SetSockOpt(int fd, int level, int name, const void* value, socklen_t len) {
  return setsockopt(fd, level, name, value, len);
}

int CMVNetIoSys::GetSockOpt(int fd, int level, int name, void* value, socklen_t* len) {
  return getsockopt(fd, level, name, value, len);
}

int CMVNetIoSys::Bind(int fd, const sockaddr* addr, socklen_t len) { return bind(fd, addr, len); }

int CMVNetIoSys::GetSockName(int fd, sockaddr* addr, socklen_t* len) { return getsockname(fd, addr, len); }

int CMVNetIoSys::Connect(int fd, const sockaddr* addr, socklen_t len) { return connect(fd, addr, len); }

ssize_t CMVNetIoSys::SendTo(int fd, const void* data, size_t len, const sockaddr* to, socklen_t tolen,
                            uint32_t ttl) {
  iovec iov{const_cast<void*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to != nullptr ? tolen : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  // The TTL travels as a control message beside the data, which leaves the socket's own option
  // alone; with 0 no control data is attached and the socket's setting applies.
  if (ttl != 0) {
    const bool v6 = to != nullptr && to->sa_family == AF_INET6;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    c->cmsg_type = v6 ? IPV6_HOPLIMIT : IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int value = static_cast<int>(ttl);
    // Copied by bytes because CMSG_DATA need not be aligned for an int.
    std::memcpy(CMSG_DATA(c), &value, sizeof(value));
  }
  return sendmsg(fd, &msg, MSG_NOSIGNAL);
}

ssize_t CMVNetIoSys::RecvFrom(int fd, void* buf, size_t cap, sockaddr* from, socklen_t* fromlen) {
  iovec iov{buf, cap};
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = fromlen != nullptr ? *fromlen : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t n = recvmsg(fd, &msg, 0);
  if (n < 0) return n;
  if (fromlen != nullptr) *fromlen = msg.msg_namelen;
  // recvmsg returns the bytes that fitted and tells of the cut only in the flags: 1500 bytes into
  // a 1200-byte buffer would look like a whole packet of 1200. The datagram is consumed either
  // way.
  if (msg.msg_flags & MSG_TRUNC) {
    errno = EMSGSIZE;
    return -1;
  }
  return n;
}

int CMVNetIoSys::Poll(pollfd* fds, nfds_t count, int timeoutMs) { return poll(fds, count, timeoutMs); }

int CMVNetIoSys::Errno() { return errno; }

IMVNetIo* mvNetIoSys() {
  static CMVNetIoSys sys;
  return &sys;
}

void mvAddrToSockIn4(const MV_ADDR* addr, sockaddr_in* out) {
  std::memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  // The IP word is already in network order and is copied as it is; only the port is swapped.
  out->sin_addr.s_addr = addr->ip[3];
  out->sin_port = htons(addr->port);
}

void mvSockIn4ToAddr(const sockaddr_in* in, MV_ADDR* out) {
  *out = MV_ADDR{};
  out->ip[3] = in->sin_addr.s_addr;
  out->port = ntohs(in->sin_port);
}
