// A small RTP sender over UDP with the RTCP reports a sender owes: a sender report now and then
// and a BYE at the end.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr size_t kRtpHeaderSize = 12;
inline constexpr uint8_t kRtcpSenderReport = 200;
inline constexpr uint8_t kRtcpBye = 203;

class CRtpSender {
 public:
  CRtpSender() = default;
  CRtpSender(const CRtpSender&) = delete;
  CRtpSender& operator=(const CRtpSender&) = delete;
  ~CRtpSender();

  // Binds RTP on portBase and RTCP on portBase + 1 (any local address). clockRate: timestamp
  // units per second. 0, or a negative errno.
  int Create(uint16_t portBase, uint32_t clockRate);
  // Where packets go: RTP to port, RTCP to port + 1. 0, or -EINVAL for port 0 or 65535.
  int AddDestination(const in_addr& address, uint16_t port);
  void SetDefaultPayloadType(uint8_t payloadType) { m_payloadType = payloadType & 0x7F; }
  void SetDefaultMark(bool mark) { m_mark = mark; }

  // One packet; the timestamp of the next one is samples (at the clock rate) later.
  // 0, or a negative errno.
  int SendPacket(const uint8_t* payload, size_t size, uint32_t samples);
  // Sends a sender report with a BYE and closes the sockets.
  void Bye();

  bool IsCreated() const { return m_rtpFd >= 0; }
  uint32_t Ssrc() const { return m_ssrc; }
  uint16_t LocalPort() const { return m_localPort; }

 private:
  void Close();
  void SendRtcp(bool bye);

  int m_rtpFd = -1;
  int m_rtcpFd = -1;
  uint16_t m_localPort = 0;
  bool m_hasDestination = false;
  sockaddr_in m_rtpDest{};
  sockaddr_in m_rtcpDest{};
  uint32_t m_clockRate = 8000;
  uint8_t m_payloadType = 0;
  bool m_mark = false;
  uint32_t m_ssrc = 0;
  uint16_t m_sequence = 0;
  uint32_t m_timestamp = 0;
  uint32_t m_packets = 0;
  uint32_t m_octets = 0;
  uint64_t m_lastReportMs = 0;
  uint64_t m_firstPacketMs = 0;
  uint32_t m_firstTimestamp = 0;
  std::vector<uint8_t> m_packet;
};
