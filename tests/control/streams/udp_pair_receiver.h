// An RTP receiver on loopback: an even port for RTP and the next one for RTCP.
#pragma once
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

// Lets a test receive datagrams and decode big-endian fields from them. The constructor asks the
// kernel for ports until it gets an even one whose upper neighbour can be bound too, and the
// object then holds both sockets until it is destroyed. Both receive calls go through one helper
// that polls and then reads.
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  // The casts come before the shifts because a uint8_t promotes to signed int, and a byte of 0x80
  // or more shifted by 24 would not fit there.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

class UdpPairReceiver {
 public:
  UdpPairReceiver() {
    for (int attempt = 0; attempt < 200 && rtcp_ < 0; ++attempt) {
      // Releases the sockets of the previous attempt, so a rejected port is not held while the
      // next is tried.
      Close();
      rtp_ = Bind(0);
      const uint16_t p = Port(rtp_);
      if (p % 2 != 0 || p == 65534) continue;
      rtcp_ = Bind(static_cast<uint16_t>(p + 1));
      port_ = p;
    }
    if (rtcp_ < 0) throw std::runtime_error("no free port pair");
  }
  ~UdpPairReceiver() { Close(); }
  UdpPairReceiver(const UdpPairReceiver&) = delete;
  UdpPairReceiver& operator=(const UdpPairReceiver&) = delete;

  uint16_t port() const { return port_; }
  // The next datagram, or empty when none comes within waitMs.
  std::vector<uint8_t> ReceiveRtp(int waitMs = 5000) { return Receive(rtp_, waitMs); }
  std::vector<uint8_t> ReceiveRtcp(int waitMs = 5000) { return Receive(rtcp_, waitMs); }

  // An even port whose pair was free a moment ago, for a sender to bind.
  static uint16_t FreeEvenPort() {
    UdpPairReceiver probe;
    return probe.port();
  }

 private:
  static int Bind(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
  static uint16_t Port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // The error value 1 is odd, so the constructor's parity test also rejects a failed Bind or
    // getsockname.
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 1;
    return ntohs(a.sin_port);
  }
  static std::vector<uint8_t> Receive(int fd, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return {};
    // Larger than the biggest IPv4 UDP payload (65507 bytes), so no datagram is cut.
    std::vector<uint8_t> buf(65536);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  void Close() {
    if (rtp_ >= 0) close(rtp_);
    if (rtcp_ >= 0) close(rtcp_);
    rtp_ = rtcp_ = -1;
  }

  int rtp_ = -1;
  int rtcp_ = -1;
  uint16_t port_ = 0;
};
