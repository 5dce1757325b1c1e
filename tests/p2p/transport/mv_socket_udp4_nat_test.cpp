// NAT classification from scripted server and proxy replies, the proxies'
// give-up, and the NAT age detection on synthetic ticks.
#include <gtest/gtest.h>

#include <optional>

#include "tests/p2p/transport/udp4_rig.h"

using udp4test::A;
using udp4test::LoopReply;
using udp4test::Packet;
using udp4test::Rig;

namespace {

// Port 40000 is the base the symmetric cases are measured against: 40003 and 40006 are small steps
// from it, while 50000 lies far away.
const MV_ADDR kPub = A("198.51.100.7", 40000);
// The ports differ on purpose. With the server on 10000, a NAT that keeps the distance shows 40000
// - 1000 = 39000 to port 9000 and 40000 - 500 = 39500 to port 9500.
const MV_ADDR kProxy[3] = {A("192.0.2.1", 9000), A("192.0.2.2", 9500), A("192.0.2.3", 9800)};

struct NatRig : Rig {
  NatRig() : Rig(0, A("192.168.1.10", 0), A("203.0.113.1", 10000)) {}
  // Public address known, the given proxies assigned, nothing classified.
  void Start(int proxies, uint16_t natType = 0, uint8_t natKeep = 30) {
    // A failed ASSERT leaves just this helper, not the calling test, whose later checks then run
    // on a driver that is not enabled.
    ASSERT_TRUE(Enable());
    LoopReply r{.seen = kPub, .natType = natType, .natKeep = natKeep};
    for (int i = 0; i < proxies; ++i) r.proxy[i] = kProxy[i];
    Deliver(svr, r.Bytes());
  }
  // Sends from the address of the proxy in that slot, because the driver matches the sender
  // against its proxies. The address seen goes at byte 4.
  void ExtLoopReply(int slot, const MV_ADDR& seen) {
    std::vector<uint8_t> b = Packet(MV_UDP4_ACT_ExtLoopReply, 12);
    udp4test::PutAddr(b, 4, seen);
    Deliver(kProxy[slot], b);
  }
};

}  // namespace

// Each case feeds two proxy answers to a fresh driver; the first must leave the type at 0, the
// second settles it. For a port range the expected start is the port the second proxy saw: 50000
// then 50004 gives start 50004, range 10, while a step of 15 gives no prediction.
TEST(Udp4Nat, ClassificationFromWhatTheServerAndTheProxiesSaw) {
  struct Case {
    const char* name;
    std::vector<MV_ADDR> seen;  // by proxy 0, 1
    uint32_t natType, rute, portStart, portRange;
  } cases[] = {
      {"cone", {kPub, kPub}, 2, 0, 0, 0},
      {"symmetric, small steps", {A("198.51.100.7", 40003), A("198.51.100.7", 40006)}, 3, 1, 0, 0},
      {"cone, two public addresses", {kPub, A("198.51.100.99", 50000)}, 2 | MV_UDP4_NAT_MULTIIP, 0, 0, 0},
      // server 10000 - proxy 9000: the NAT keeps the distance to the destination port
      {"symmetric, by destination port", {A("198.51.100.7", 39000), A("198.51.100.7", 39500)}, 3, 3, 0, 0},
      {"symmetric, port range", {A("198.51.100.7", 50000), A("198.51.100.7", 50004)}, 3, 2, 50004, 10},
      {"symmetric, no prediction", {A("198.51.100.7", 50000), A("198.51.100.7", 50015)}, 3, 0, 0, 0},
      {"symmetric behind another address",
       {A("198.51.100.99", 50000), A("198.51.100.99", 50003)},
       3 | MV_UDP4_NAT_MULTIIP,
       2,
       50003,
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NatRig rig;
    rig.Start(2);
    rig.ExtLoopReply(0, c.seen[0]);
    EXPECT_EQ(rig.drv.State().natType, 0u);  // one slot still open
    // Empties the queue, so that the request taken after the second answer can come from nothing
    // but the classification.
    rig.Take(MV_UDP4_ACT_LoopRequest);
    rig.ExtLoopReply(1, c.seen[1]);
    const auto s = rig.drv.State();
    EXPECT_EQ(s.natType, c.natType);
    EXPECT_EQ(s.symmetRute, c.rute);
    if (c.rute == 2) {
      EXPECT_EQ(s.portStart, c.portStart);
      EXPECT_EQ(s.portRange, c.portRange);
    }
    // The new result goes to the server at once.
    auto req = rig.Take(MV_UDP4_ACT_LoopRequest);
    ASSERT_EQ(req.size(), 1u);
    const std::vector<uint8_t>& b = req[0].bytes;
    EXPECT_EQ(b[2], 1);
    EXPECT_EQ(mvGetBE16(b.data() + 44), c.natType);
    EXPECT_EQ(b[47], c.rute);
    // Range in the high half, start in the low half: 10 and 50004 give 0x000AC354. Other routes
    // must send zero here.
    EXPECT_EQ(mvGetBE32(b.data() + 52), c.rute == 2 ? (c.portRange << 16 | c.portStart) : 0u);
    // Once classified the proxies are not asked every second any more.
    rig.Take(MV_UDP4_ACT_ExtLoopRequest);
    rig.Seconds(5);
    EXPECT_TRUE(rig.Take(MV_UDP4_ACT_ExtLoopRequest).empty());
  }
}

// A silent slot holds the result back just until its tries are used up. One answer equal to the
// public address then suffices for cone (2), but with no answer at all the type stays 0, even
// after eight seconds.
TEST(Udp4Nat, RunsWithOneAnswerOnceTheOtherSlotsSettleAndNeverWithNone) {
  {
    NatRig rig;
    rig.Start(3);
    rig.ExtLoopReply(0, kPub);
    EXPECT_EQ(rig.drv.State().natType, 0u);
    rig.Seconds(5);  // the silent proxies pass their tries
    EXPECT_EQ(rig.drv.State().natType, 2u);
  }
  {
    NatRig rig;
    rig.Start(3);
    rig.Seconds(8);
    EXPECT_EQ(rig.drv.State().natType, 0u);
  }
}

// Both halves of the sender address must match: the first reply has the proxy's IP with a wrong
// port, the second the right port with a foreign IP.
TEST(Udp4Nat, AnExtLoopReplyFromAnyoneButAProxyIsIgnored) {
  NatRig rig;
  rig.Start(1);
  std::vector<uint8_t> b = Packet(MV_UDP4_ACT_ExtLoopReply, 12);
  udp4test::PutAddr(b, 4, kPub);
  rig.Deliver(A("192.0.2.1", 9001), b);
  rig.Deliver(A("192.0.2.200", 9000), b);
  EXPECT_EQ(rig.drv.State().proxy[0].seen.ip, 0u);
  rig.Deliver(kProxy[0], b);
  // The driver keeps the IPv4 address as one word, which MV_ADDR holds in ip[3].
  EXPECT_EQ(rig.drv.State().proxy[0].seen.ip, kPub.ip[3]);
}

TEST(Udp4Nat, ServerDecidedPublicNeedsNoProxies) {
  NatRig rig;
  rig.Start(3, 1);
  // Drops whatever was sent during Start, so the check covers the five seconds that follow.
  rig.Take(MV_UDP4_ACT_ExtLoopRequest);
  rig.Seconds(5);
  EXPECT_TRUE(rig.Take(MV_UDP4_ACT_ExtLoopRequest).empty());
  EXPECT_EQ(rig.drv.State().natType, 1u);
}

TEST(Udp4Nat, AProxyThatNeverAnswersIsFlaggedToTheServer) {
  NatRig rig;
  rig.Start(1);
  uint32_t asked = static_cast<uint32_t>(rig.Take(MV_UDP4_ACT_ExtLoopRequest).size());
  std::optional<std::vector<uint8_t>> flagged;
  for (int s = 0; s < 20 && !flagged; ++s) {
    rig.Seconds(1);
    asked += static_cast<uint32_t>(rig.Take(MV_UDP4_ACT_ExtLoopRequest).size());
    for (auto& r : rig.Take(MV_UDP4_ACT_LoopRequest)) {
      // Proxy entries start at byte 20, and the flag word sits 6 bytes into an entry, after IP and
      // port. Bit 0 marks the proxy as unanswered.
      if (mvGetBE16(r.bytes.data() + 20 + 6) & 1) flagged = r.bytes;
    }
  }
  ASSERT_TRUE(flagged.has_value());
  // The count includes the requests sent during Start, taken before the loop.
  EXPECT_EQ(asked, 11u);
  EXPECT_EQ(rig.drv.State().proxy[0].flags & 1, 1);
  // A new LoopReply with the same proxy counts as a changed set and asks again.
  rig.Deliver(rig.svr, LoopReply{.seen = kPub, .proxy = {kProxy[0]}, .natKeep = 30}.Bytes());
  EXPECT_EQ(rig.drv.State().proxy[0].flags, 0);
  EXPECT_EQ(rig.Take(MV_UDP4_ACT_ExtLoopRequest).size(), 1u);
}

namespace {

// Probes leave from a second socket, so replies must be injected there and not through Deliver.
// Requests() learns that descriptor, hence it has to return a probe before Reply() is called.
struct DetectRig : NatRig {
  // The DetectRequests sent since the last call, as (delay, sequence).
  std::vector<std::pair<uint32_t, uint32_t>> Requests() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (auto& r : Take(MV_UDP4_ACT_DetectRequest)) {
      EXPECT_NE(r.fd, fd);  // from the detect socket
      EXPECT_TRUE(udp4test::Same(r.to, svr));
      detectFd = r.fd;
      out.emplace_back(mvGetBE32(r.bytes.data() + 8), mvGetBE32(r.bytes.data() + 4));
    }
    return out;
  }
  void Reply(const MV_ADDR& from, uint32_t seq) {
    std::vector<uint8_t> b = Packet(MV_UDP4_ACT_DetectReply, 12);
    mvPutBE32(b.data() + 4, seq);
    net.Inject(detectFd, from, b);
  }
  int detectFd = -1;
};

}  // namespace

// Each request carries the probed time plus 5 seconds, so 65 stands for the probe of 60 and 20 for
// that of 15. The ten delays add up to 425 seconds, well inside the loop's bound of 600.
TEST(Udp4Detect, UnansweredProbesStepDownFromSixtyAndStopAtTen) {
  DetectRig rig;
  rig.Start(0, 2, 10);
  EXPECT_EQ(rig.drv.State().natKeep, 10u);
  std::vector<uint32_t> delays;
  for (int s = 0; s < 600 && (delays.empty() || rig.drv.State().detecting); ++s) {
    for (auto& [delay, seq] : rig.Requests()) delays.push_back(delay);
    rig.Seconds(1);
  }
  EXPECT_EQ(delays, (std::vector<uint32_t>{65, 60, 55, 50, 45, 40, 35, 30, 25, 20}));
  const auto st = rig.drv.State();
  EXPECT_EQ(st.detecting, 0u);
  EXPECT_EQ(st.natKeep, 10u);
  EXPECT_EQ(rig.net.OpenFds().size(), 1u);  // the detect socket is closed
  // The next LoopReply that leaves NatKeep below 11 starts over at 60.
  rig.Deliver(rig.svr, LoopReply{.seen = kPub, .natType = 2, .natKeep = 5}.Bytes());
  auto again = rig.Requests();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].first, 65u);
}

// The request with delay 45 probes 40 seconds, and that becomes NatKeep once the server answers
// with the matching sequence.
TEST(Udp4Detect, AnAnswerFromTheServerSetsNatKeepAndTellsTheServer) {
  DetectRig rig;
  rig.Start(0, 2, 10);
  bool done = false;
  for (int s = 0; s < 600 && !done; ++s) {
    for (auto& [delay, seq] : rig.Requests()) {
      if (delay != 45) continue;  // the probe of 40 seconds comes back
      rig.Reply(A("203.0.113.1", 10001), seq);  // not the server: proves nothing
      rig.Reply(rig.svr, seq + 1);              // not this probe
      rig.Seconds(1);
      EXPECT_TRUE(rig.drv.State().detecting);
      // Clears earlier requests, so the one checked at the end was sent after the valid answer.
      rig.Take(MV_UDP4_ACT_LoopRequest);
      rig.Reply(rig.svr, seq);
      rig.Seconds(1);
      done = true;
    }
    if (!done) rig.Seconds(1);
  }
  ASSERT_TRUE(done);
  const auto st = rig.drv.State();
  EXPECT_EQ(st.natKeep, 40u);
  EXPECT_EQ(st.detecting, 0u);
  auto req = rig.Take(MV_UDP4_ACT_LoopRequest);
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(req[0].bytes[2], 1);
  // Byte 46 carries NatKeep in seconds.
  EXPECT_EQ(req[0].bytes[46], 40);
}

// Start's value of 10 is low enough to begin probing at once; the later 30 replaces it, ends the
// detection and closes its socket without any time passing.
TEST(Udp4Detect, ALoopReplyWithAMeasuredLifetimeStopsARunningDetection) {
  DetectRig rig;
  rig.Start(0, 2, 10);
  EXPECT_EQ(rig.Requests().size(), 1u);
  EXPECT_TRUE(rig.drv.State().detecting);
  rig.Deliver(rig.svr, LoopReply{.seen = kPub, .natType = 2, .natKeep = 30}.Bytes());
  EXPECT_EQ(rig.drv.State().natKeep, 30u);
  EXPECT_FALSE(rig.drv.State().detecting);
  EXPECT_EQ(rig.net.OpenFds().size(), 1u);
}

// Own and seen address are equal and the type is 1. NatKeep 5 would start probing behind a NAT, so
// the missing probe is due to the type.
TEST(Udp4Detect, NodeOnAPublicAddressDoesNotProbe) {
  Rig rig(0, A("8.8.8.8", 4000), A("203.0.113.1", 10000));
  ASSERT_TRUE(rig.Enable());
  rig.Deliver(rig.svr, LoopReply{.seen = A("8.8.8.8", 4000), .natType = 1, .natKeep = 5}.Bytes());
  EXPECT_FALSE(rig.drv.State().detecting);
  EXPECT_TRUE(rig.Take(MV_UDP4_ACT_DetectRequest).empty());
}
