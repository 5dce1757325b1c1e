// RTP and RTCP from the sender, read by UDP receivers on loopback.
#include "control/streams/RtpSender.h"

#include <gtest/gtest.h>

#include "tests/control/streams/udp_pair_receiver.h"

namespace {

TEST(RtpSender, HeaderFieldsAndTimestampsAdvancingByTheSamplesSent) {
  UdpPairReceiver rx;
  CRtpSender tx;
  ASSERT_EQ(tx.Create(UdpPairReceiver::FreeEvenPort(), 16000), 0);
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(tx.AddDestination(lo, rx.port()), 0);
  tx.SetDefaultPayloadType(64);
  tx.SetDefaultMark(true);

  const uint32_t samples[] = {1024, 1024, 160, 2048};
  for (uint32_t i = 0; i < 4; ++i) {
    const uint8_t payload[3] = {static_cast<uint8_t>(i), 0xAB, 0xCD};
    ASSERT_EQ(tx.SendPacket(payload, sizeof payload, samples[i]), 0);
  }
  uint32_t expectTs = 0;
  uint16_t firstSeq = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const auto p = rx.ReceiveRtp();
    ASSERT_EQ(p.size(), kRtpHeaderSize + 3) << i;
    EXPECT_EQ(p[0], 0x80);  // version 2, no padding, extension or CSRC
    EXPECT_EQ(p[1], 0x80 | 64);
    const uint32_t ts = Be32(&p[4]);
    if (i == 0) {
      firstSeq = Be16(&p[2]);
      expectTs = ts;
    }
    EXPECT_EQ(Be16(&p[2]), static_cast<uint16_t>(firstSeq + i));
    EXPECT_EQ(ts, expectTs);
    expectTs += samples[i];
    EXPECT_EQ(Be32(&p[8]), tx.Ssrc());
    EXPECT_EQ(p[12], i);
  }

  tx.Bye();
  const auto rtcp = rx.ReceiveRtcp();
  ASSERT_EQ(rtcp.size() % 4, 0u);
  // The first report came with the first packet; the BYE ends the last compound.
  std::vector<uint8_t> last = rtcp;
  while (true) {
    const auto more = rx.ReceiveRtcp(200);
    if (more.empty()) break;
    last = more;
  }
  ASSERT_EQ(last.size(), 36u);
  EXPECT_EQ(last[1], kRtcpSenderReport);
  EXPECT_EQ(Be32(&last[4]), tx.Ssrc());
  EXPECT_EQ(Be32(&last[20]), 4u);   // packets
  EXPECT_EQ(Be32(&last[24]), 12u);  // payload octets
  EXPECT_EQ(last[28], 0x81);
  EXPECT_EQ(last[29], kRtcpBye);
  EXPECT_FALSE(tx.IsCreated());
}

TEST(RtpSender, RefusesWithoutADestinationOrOnATakenPort) {
  CRtpSender tx;
  const uint16_t port = UdpPairReceiver::FreeEvenPort();
  ASSERT_EQ(tx.Create(port, 8000), 0);
  const uint8_t b = 0;
  EXPECT_EQ(tx.SendPacket(&b, 1, 160), -EDESTADDRREQ);
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(tx.AddDestination(lo, 0), -EINVAL);
  CRtpSender second;
  EXPECT_EQ(second.Create(port, 8000), -EADDRINUSE);
  EXPECT_EQ(second.Create(0, 8000), -EINVAL);
}

}  // namespace
