/*
 * Sends sequenced, timestamped RTP packets through one UDP socket and RTCP reports through a
 * second. Create has to succeed before AddDestination, and both before SendPacket; a missing step
 * gives a negative errno. Reports are triggered from SendPacket, so none go out while no packets
 * are sent. No lock is taken, so calls on one object must not overlap.
 */
#include "control/streams/RtpSender.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/os_random.h"
#include "platform/tick.h"

namespace {

constexpr uint64_t kReportIntervalMs = 5000;
constexpr uint64_t kNtpUnixOffset = 2208988800ull;  // seconds from 1900 to 1970

// Writes big-endian, the byte order of RTP and RTCP fields.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

int BindUdp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    close(fd);
    return -err;
  }
  return fd;
}

}  // namespace

CRtpSender::~CRtpSender() { Close(); }

void CRtpSender::Close() {
  if (m_rtpFd >= 0) close(m_rtpFd);
  if (m_rtcpFd >= 0) close(m_rtcpFd);
  m_rtpFd = m_rtcpFd = -1;
  m_hasDestination = false;
}

int CRtpSender::Create(uint16_t portBase, uint32_t clockRate) {
  Close();
  // Port 65535 is refused because the RTCP port, one higher, would wrap to 0 and let the system
  // pick one. The earlier sockets are already closed by then, even when the arguments are
  // rejected.
  if (portBase == 0 || portBase == 65535 || clockRate == 0) return -EINVAL;
  const int rtp = BindUdp(portBase);
  if (rtp < 0) return rtp;
  const int rtcp = BindUdp(static_cast<uint16_t>(portBase + 1));
  if (rtcp < 0) {
    close(rtp);
    return rtcp;
  }
  m_rtpFd = rtp;
  m_rtcpFd = rtcp;
  m_localPort = portBase;
  m_clockRate = clockRate;
  // RTP calls for a random source id and random starting values for sequence and timestamp.
  m_ssrc = brisca::OsRandom32();
  m_sequence = static_cast<uint16_t>(brisca::OsRandom32());
  m_timestamp = brisca::OsRandom32();
  m_packets = m_octets = 0;
  m_lastReportMs = 0;
  return 0;
}

int CRtpSender::AddDestination(const in_addr& address, uint16_t port) {
  if (m_rtpFd < 0) return -EBADF;
  if (port == 0 || port == 65535) return -EINVAL;
  m_rtpDest = sockaddr_in{};
  m_rtpDest.sin_family = AF_INET;
  m_rtpDest.sin_addr = address;
  m_rtpDest.sin_port = htons(port);
  m_rtcpDest = m_rtpDest;
  m_rtcpDest.sin_port = htons(static_cast<uint16_t>(port + 1));
  m_hasDestination = true;
  return 0;
}

int CRtpSender::SendPacket(const uint8_t* payload, size_t size, uint32_t samples) {
  if (m_rtpFd < 0) return -EBADF;
  if (!m_hasDestination) return -EDESTADDRREQ;
  m_packet.resize(kRtpHeaderSize + size);
  uint8_t* h = m_packet.data();
  h[0] = 0x80;  // version 2, no padding, no extension, no CSRC
  h[1] = static_cast<uint8_t>((m_mark ? 0x80 : 0) | m_payloadType);
  Put16(h + 2, m_sequence);
  Put32(h + 4, m_timestamp);
  Put32(h + 8, m_ssrc);
  if (size) std::memcpy(h + kRtpHeaderSize, payload, size);
  const ssize_t n = sendto(m_rtpFd, h, m_packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&m_rtpDest), sizeof m_rtpDest);
  // A failed send leaves sequence, timestamp and counters untouched, so the next packet uses the
  // same numbers.
  if (n < 0) return -errno;
  const uint64_t now = brisca::GetTickCount64();
  if (m_packets == 0) {
    m_firstPacketMs = now;
    m_firstTimestamp = m_timestamp;
  }
  ++m_sequence;
  m_timestamp += samples;
  ++m_packets;
  m_octets += static_cast<uint32_t>(size);
  // Runs after the counters are updated, so the report includes this packet.
  if (now - m_lastReportMs >= kReportIntervalMs) {
    m_lastReportMs = now;
    SendRtcp(false);
  }
  return 0;
}

void CRtpSender::SendRtcp(bool bye) {
  if (m_rtcpFd < 0 || !m_hasDestination) return;
  uint8_t buf[28 + 8];
  // Sender report without report blocks.
  buf[0] = 0x80;
  buf[1] = kRtcpSenderReport;
  // RTCP length counts 32-bit words less one: 28 bytes are 7 words, giving 6. The 8-byte BYE below
  // gives 1 in the same way.
  Put16(buf + 2, 6);
  Put32(buf + 4, m_ssrc);
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wall).count();
  const uint64_t secs = static_cast<uint64_t>(us / 1000000) + kNtpUnixOffset;
  // Microseconds become a fraction of 2^32: 500000 gives 2147483648, half a second. The shifted
  // value stays below 2^52, so it fits.
  const uint64_t frac = (static_cast<uint64_t>(us % 1000000) << 32) / 1000000;
  Put32(buf + 8, static_cast<uint32_t>(secs));
  Put32(buf + 12, static_cast<uint32_t>(frac));
  // The media time of now, from the first packet's timestamp and the time since it.
  const uint64_t elapsedMs = m_packets ? brisca::GetTickCount64() - m_firstPacketMs : 0;
  // At 8000 Hz, 250 ms after the first packet adds 2000 units. Unsigned wrap-around is normal for
  // RTP timestamps.
  Put32(buf + 16, m_firstTimestamp + static_cast<uint32_t>(elapsedMs * m_clockRate / 1000));
  Put32(buf + 20, m_packets);
  Put32(buf + 24, m_octets);
  size_t len = 28;
  if (bye) {
    buf[28] = 0x81;  // one source
    buf[29] = kRtcpBye;
    Put16(buf + 30, 1);
    Put32(buf + 32, m_ssrc);
    len += 8;
  }
  sendto(m_rtcpFd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&m_rtcpDest),
         sizeof m_rtcpDest);
}

void CRtpSender::Bye() {
  // The report must go before Close, which drops the socket and the destination it needs.
  SendRtcp(true);
  Close();
}
