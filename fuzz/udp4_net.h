// The network under a UDP4 driver for its fuzz targets: the only inbound
// datagram is the one the input sets, and sends may be kept.
#pragma once
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p/transport/mv_net_io.h"
#include "tests/support/ipv4_addr.h"

namespace fuzzrig {

using brisca::test::Ipv4Addr;

// One recorded send: where it went and with which ttl. The payload is not kept.
struct Sent {
  MV_ADDR to;
  uint32_t ttl;
};

// Socket calls succeed without touching the system, except Connect, and RecvFrom hands out what
// the target placed in next and from.
class DatagramNet final : public IMVNetIo {
 public:
  // own: the socket's bound address (port 40000); record: keep every send.
  DatagramNet(const char* own, bool record) : m_own(Ipv4Addr(own, 40000)), m_record(record) {}
  // Set next and from before each receive. An empty next means nothing has arrived.
  std::vector<uint8_t> next;
  MV_ADDR from{};
  std::vector<Sent> sent;
  int Socket(int, int) override { return m_fd++; }
  int Close(int) override { return 0; }
  int SetSockOpt(int, int, int, const void*, socklen_t) override { return 0; }
  int GetSockOpt(int, int, int, void*, socklen_t*) override { return 0; }
  int Bind(int, const sockaddr*, socklen_t) override { return 0; }
  int GetSockName(int, sockaddr* addr, socklen_t* len) override {
    auto* in = reinterpret_cast<sockaddr_in*>(addr);
    std::memset(in, 0, sizeof(*in));
    in->sin_family = AF_INET;
    // The address is already in network byte order in ip[3] and is copied as it is; only the port
    // is converted.
    in->sin_addr.s_addr = m_own.ip[3];
    in->sin_port = htons(m_own.port);
    *len = sizeof(*in);
    return 0;
  }
  int Connect(int, const sockaddr*, socklen_t) override { return -1; }
  // Reports the full length as sent, so a driver never meets a short or failed send here.
  ssize_t SendTo(int, const void*, size_t len, const sockaddr* to, socklen_t, uint32_t ttl) override {
    if (m_record) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(to);
      MV_ADDR a{};
      a.ip[3] = in->sin_addr.s_addr;
      a.port = ntohs(in->sin_port);
      sent.push_back(Sent{a, ttl});
    }
    return static_cast<ssize_t>(len);
  }
  ssize_t RecvFrom(int, void* buf, size_t cap, sockaddr* src, socklen_t* srclen) override {
    // A datagram larger than the buffer is refused, not cut, and stays in next.
    if (next.empty() || next.size() > cap) return -1;
    std::memcpy(buf, next.data(), next.size());
    auto* in = reinterpret_cast<sockaddr_in*>(src);
    std::memset(in, 0, sizeof(*in));
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = from.ip[3];
    in->sin_port = htons(from.port);
    *srclen = sizeof(*in);
    const ssize_t n = static_cast<ssize_t>(next.size());
    // Each datagram is delivered once, so a loop that reads until failure ends on its second call.
    next.clear();
    return n;
  }
  // No descriptor is ever reported ready, even with next filled; data comes only from a direct
  // RecvFrom.
  int Poll(pollfd* fds, nfds_t count, int) override {
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
    return 0;
  }
  int Errno() override { return 0; }

 private:
  MV_ADDR m_own;
  bool m_record;
  int m_fd = 10;
};

}  // namespace fuzzrig
