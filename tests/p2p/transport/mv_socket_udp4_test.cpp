// The UDP4 driver on the scripted network: sockets, the receive and send
// paths, the public address from LoopReplies and the server's NAT probes.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "tests/p2p/transport/udp4_rig.h"

using brisca::test::FakeCall;
using udp4test::A;
using udp4test::LoopReply;
using udp4test::Packet;
using udp4test::Rig;
using udp4test::Same;
using udp4test::U;

TEST(Udp4Address, PublicAndSendable) {
  struct Case {
    const char* ip;
    bool isPublic;
    bool sendable;
  } cases[] = {
      {"0.0.0.0", false, false},        {"10.1.2.3", false, true},      {"172.16.0.1", false, true},
      {"172.31.255.255", false, true},  {"192.168.1.1", false, true},   {"169.254.1.1", false, true},
      {"127.0.0.1", false, true},       {"172.32.0.1", true, true},     {"8.8.8.8", true, true},
      {"0.1.2.3", true, false},         {"224.0.0.1", true, false},     {"239.255.255.250", true, false},
      {"240.0.0.1", true, false},       {"255.255.255.255", true, false}, {"223.255.255.254", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    // An IPv4 address sits in the last of the four ip words; both predicates take that word as it
    // is stored, without a byte swap.
    const uint32_t ip = A(c.ip, 0).ip[3];
    EXPECT_EQ(mvIsPublicIPv4(ip), c.isPublic);
    EXPECT_EQ(mvIsSendableIPv4(ip), c.sendable);
  }
}

TEST(Udp4Socket, OpensWithTheRoleBuffersAndTheBoundAddress) {
  for (uint32_t server : {0u, 1u}) {
    SCOPED_TRACE(server);
    Rig rig(server);
    ASSERT_TRUE(rig.Enable());
    EXPECT_EQ(rig.net.Option(rig.fd, SOL_SOCKET, SO_SNDBUF), server ? 262144 : 65536);
    EXPECT_EQ(rig.net.Option(rig.fd, SOL_SOCKET, SO_RCVBUF), server ? 524288 : 131072);
    // The configured port may be 0, so the driver has to read the real port back from the socket
    // after the bind.
    EXPECT_EQ(rig.drv.State().own.port, rig.net.Bound(rig.fd).port);
    EXPECT_EQ(rig.drv.Enable(0, 1), 1u);  // already open: the same socket
    EXPECT_EQ(rig.net.OpenFds().size(), 1u);
    EXPECT_EQ(rig.drv.Enable(0, 0), 1u);
    EXPECT_TRUE(rig.net.OpenFds().empty());
    ASSERT_FALSE(rig.proc.registered.empty());
    // The last registration for the descriptor carries 0, which takes it off the process's list.
    // Without it the process would go on selecting on a closed descriptor.
    EXPECT_EQ(rig.proc.registered.back(), (std::pair<int, uint32_t>{rig.fd, 0}));
    // The report of the disable is only queued by Enable; it reaches the process when the pump
    // runs, so updateNull must not be checked before this.
    rig.Pump();
    ASSERT_FALSE(rig.proc.updateNull.empty());
    EXPECT_TRUE(rig.proc.updateNull.back());  // the process hears that the address is gone
  }
}

TEST(Udp4Socket, AFailingStepLeavesTheDriverDisabledWithNothingOpen) {
  // The calls are listed in the order in which a socket is opened. From SetSockOpt on a descriptor
  // already exists when the step fails, so the driver has to close it again; the empty OpenFds
  // list proves that.
  for (FakeCall call : {FakeCall::Socket, FakeCall::SetSockOpt, FakeCall::Bind, FakeCall::GetSockName}) {
    SCOPED_TRACE(static_cast<int>(call));
    Rig rig;
    rig.net.FailNext(call, EADDRINUSE);
    EXPECT_EQ(rig.drv.Enable(0, 1), 0u);
    EXPECT_TRUE(rig.net.OpenFds().empty());
    EXPECT_TRUE(rig.proc.registered.empty());
    MV_BUF buf{};
    uint8_t data[8] = {0, 5};
    buf = MV_BUF{data, 0, 8, 8, 0};
    const MV_ADDR to = A("8.8.8.8", 1);
    // With no socket open, Send reports -1 even for a public destination and a well-formed packet.
    EXPECT_EQ(rig.drv.Send(&to, &buf, nullptr, 0), -1);
    EXPECT_TRUE(rig.Enable());  // the next try opens it
  }
}

TEST(Udp4Receive, ShortAndOwnDatagramsAreDroppedOthersGoTheirWay) {
  Rig rig(0, A("192.168.1.10", 0), A("10.0.0.1", 7000));  // private server: no NAT logic
  ASSERT_TRUE(rig.Enable());
  const MV_ADDR peer = A("10.0.0.9", 5000);
  // Five bytes is the shortest datagram handed up. The four-byte one is dropped, and the next one,
  // a byte longer with the same action, arrives with its sender and full length.
  rig.Deliver(peer, Packet(5, 4));
  EXPECT_TRUE(rig.proc.recvs.empty());
  rig.Deliver(peer, Packet(5, 5));
  ASSERT_EQ(rig.proc.recvs.size(), 1u);
  EXPECT_TRUE(Same(rig.proc.recvs[0].from, peer));
  EXPECT_EQ(rig.proc.recvs[0].bytes.size(), 5u);
  // These three deliveries add nothing to recvs for different reasons: the sender is the driver's
  // own address, the datagram does not fit the receive buffer, or the read itself fails with
  // EAGAIN.
  rig.Deliver(mvUdp4ToAddr(rig.drv.State().own), Packet(5, 40));  // our own echo
  rig.Deliver(peer, std::vector<uint8_t>(3000, 0));                // larger than the buffer
  rig.net.FailNext(FakeCall::RecvFrom, EAGAIN);
  rig.Deliver(peer, Packet(5, 30));  // the read fails now; the datagram stays queued
  EXPECT_EQ(rig.proc.recvs.size(), 1u);
  // A second read event fetches the datagram that the failed read left in the queue, so a failed
  // read loses nothing and does not disable the driver.
  rig.drv.SelectProc(static_cast<MV_SOCK_FD>(rig.fd), MV_SEL_READ, 0, 0);
  ASSERT_EQ(rig.proc.recvs.size(), 2u);
  // Takes the extra record away again so that the checks below go on counting from one.
  rig.proc.recvs.pop_back();
  // Control packets go to their handler, never up; unknown actions vanish.
  rig.Deliver(peer, Packet(151, 60));
  rig.Deliver(peer, Packet(MV_UDP4_ACT_LoopReply, 56));
  EXPECT_EQ(rig.proc.recvs.size(), 1u);
  // A DataTunnel is unwrapped.
  std::vector<uint8_t> tunnel = Packet(MV_UDP4_ACT_DataTunnel, 12);
  // Five bytes of payload follow the 12-byte tunnel header, and only these are handed up. The
  // inner packet has its own action in its second byte, here 5.
  for (uint8_t b : {0, 5, 0, 1, 9}) tunnel.push_back(b);
  rig.Deliver(peer, tunnel);
  ASSERT_EQ(rig.proc.recvs.size(), 2u);
  EXPECT_EQ(rig.proc.recvs[1].bytes, (std::vector<uint8_t>{0, 5, 0, 1, 9}));
  // A socket that is not the driver's is not read.
  rig.drv.SelectProc(999, MV_SEL_READ, 0, 0);
}

TEST(Udp4Send, RoutesByRoleAndNeverToForbiddenDestinations) {
  uint8_t data[64] = {};
  // Builds a 20-byte packet with action 5 that starts at the given offset. The bytes ahead of it
  // are the room in which Send can put a tunnel header without moving the packet.
  auto send = [&](Rig& rig, const MV_ADDR& to, uint32_t offset) {
    data[offset + 1] = 5;
    MV_BUF buf{data, offset, sizeof(data), 20, 0};
    return rig.drv.Send(&to, &buf, nullptr, 0);
  };
  {
    Rig rig;  // client behind a NAT, public server
    ASSERT_TRUE(rig.Enable());
    // The reply gives the driver its public address. Until it has one, a packet to a public peer
    // is refused, so the sends below depend on this step.
    rig.Deliver(rig.svr, LoopReply{.seen = A("198.51.100.7", 30000), .natType = 2, .natKeep = 30}.Bytes());
    rig.Take(MV_UDP4_ACT_LoopRequest);
    EXPECT_EQ(send(rig, A("10.1.2.3", 5000), 0), -1);  // private destination
    // Offset 12 leaves exactly the room the header needs. The result counts the header too: 12 +
    // 20 = 32 bytes.
    EXPECT_EQ(send(rig, rig.svr, 12), 32);             // to the server: with the tunnel header
    auto sent = rig.Take(MV_UDP4_ACT_DataTunnel);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.size(), 32u);
    // The header carries our own public address from byte 4. The packet follows at byte 12, which
    // puts its action byte at 13.
    EXPECT_TRUE(mvUdp4Same(mvUdp4GetAddr(sent[0].bytes.data() + 4), U("198.51.100.7", 30000)));
    EXPECT_EQ(sent[0].bytes[13], 5);
    // Four bytes of room cannot hold the 12-byte header. The packet still goes out, bare, and the
    // result is 20 instead of 32.
    EXPECT_EQ(send(rig, rig.svr, 4), 20);  // no room: the packet alone
    EXPECT_EQ(rig.Take(5).size(), 1u);
    EXPECT_EQ(send(rig, A("8.8.4.4", 5000), 0), 20);  // a public peer
    EXPECT_EQ(rig.Take(5).size(), 1u);
  }
  // With the server on a private address the role makes no difference and private peers are
  // allowed. Multicast, broadcast, 0.x and 240.x destinations stay forbidden all the same.
  for (uint32_t server : {0u, 1u}) {
    Rig rig(server, A("10.0.0.2", 0), A("10.0.0.1", 7000));
    ASSERT_TRUE(rig.Enable());
    EXPECT_EQ(send(rig, A("10.9.9.9", 5000), 0), 20);  // unchanged, private or not
    for (const char* ip : {"224.0.0.1", "255.255.255.255", "0.0.0.9", "240.1.1.1"}) {
      SCOPED_TRACE(ip);
      EXPECT_EQ(send(rig, A(ip, 5000), 0), -1);
    }
    rig.net.FailNext(FakeCall::SendTo, EAGAIN);
    EXPECT_EQ(send(rig, A("10.9.9.9", 5000), 0), -1);
    // One packet in total, the first one: neither the four forbidden sends nor the one that failed
    // with EAGAIN left anything on the network, and the failed one is not retried.
    EXPECT_EQ(rig.Take(5).size(), 1u);
  }
}

TEST(Udp4Send, WithoutAPublicAddressOnlyTheServerIsAsked) {
  Rig rig;
  ASSERT_TRUE(rig.Enable());
  // Enable itself sends a LoopRequest. Taking it here means that the next one found can only come
  // from Send.
  EXPECT_EQ(rig.Take(MV_UDP4_ACT_LoopRequest).size(), 1u);
  uint8_t data[32] = {0, 5};
  MV_BUF buf{data, 0, sizeof(data), 20, 0};
  const MV_ADDR peer = A("8.8.4.4", 5000);
  // The packet is refused, not kept for later. Instead the attempt makes the driver ask the server
  // for its public address again, so the caller has to resend once the address is known.
  EXPECT_EQ(rig.drv.Send(&peer, &buf, nullptr, 0), -1);
  EXPECT_EQ(rig.Take(MV_UDP4_ACT_LoopRequest).size(), 1u);
  EXPECT_TRUE(rig.Take(5).empty());
}

TEST(Udp4PublicAddress, NodeOnAPublicAddressOrBehindAPrivateServerKnowsItAtOnce) {
  struct Case {
    MV_ADDR own, svr;
    bool loop;
  } cases[] = {{A("8.8.8.8", 4000), A("203.0.113.1", 7000), true},
               {A("127.0.0.1", 0), A("127.0.0.1", 7000), false}};
  for (const Case& c : cases) {
    Rig rig(0, c.own, c.svr);
    ASSERT_TRUE(rig.Enable());
    ASSERT_EQ(rig.proc.updates.size(), 1u);
    EXPECT_TRUE(Same(rig.proc.updates[0], mvUdp4ToAddr(rig.drv.State().own)));
    EXPECT_EQ(rig.Take(MV_UDP4_ACT_LoopRequest).size(), c.loop ? 1u : 0u);
    rig.Seconds(100);
    EXPECT_EQ(rig.drv.State().natType, 0u);
  }
}

// The loop-back reports of an enable and a disable reach the process later,
// on the select thread: by then the driver may have changed state again.
TEST(Udp4PublicAddress, ReportsOvertakenByALaterEnableOrDisableAreDropped) {
  struct Case {
    std::vector<uint32_t> flags;  // Enable calls before the reports run
    bool known;                   // the state the last report gives
  } cases[] = {{{1, 0}, false}, {{1, 0, 1}, true}, {{1, 0, 1, 0}, false}};
  for (const Case& c : cases) {
    Rig rig(0, A("127.0.0.1", 0), A("127.0.0.1", 7000));
    // The driver is called directly and not pumped in between, so the reports of all the calls are
    // still waiting when the last state is set.
    for (uint32_t f : c.flags) ASSERT_EQ(rig.drv.Enable(0, f), 1u);
    rig.Pump();
    const MV_ADDR own = mvUdp4ToAddr(rig.drv.State().own);
    // updates and updateNull run in parallel, one entry per report. With flags 1, 0, 1 each report
    // that gets through must be a ready one with the address of the second socket; with 1, 0 none
    // may claim an address.
    for (size_t i = 0; i < rig.proc.updates.size(); ++i) {
      // Never a ready report of a closed socket (no address) nor a drop of the open one.
      EXPECT_EQ(rig.proc.updateNull[i], !c.known) << "report " << i << " of case " << c.flags.size();
      if (!rig.proc.updateNull[i]) {
        EXPECT_TRUE(Same(rig.proc.updates[i], own));
      }
    }
    // The loop above also passes when no report came at all. That is accepted for a closed driver,
    // but an open one must have announced its address.
    if (c.known) {
      EXPECT_FALSE(rig.proc.updates.empty());
    }
  }
}

TEST(Udp4PublicAddress, LoopRequestsBackOffUntilTheFirstReplyThenKeepTheMapping) {
  Rig rig;
  ASSERT_TRUE(rig.Enable());
  std::vector<uint32_t> at;  // seconds at which LoopRequests went out
  // Drops the request sent by Enable, so at[0] is the first repeat, three seconds later.
  rig.Take(MV_UDP4_ACT_LoopRequest);
  for (uint32_t s = 1; s <= 1200; ++s) {
    rig.Seconds(1);
    if (!rig.Take(MV_UDP4_ACT_LoopRequest).empty()) at.push_back(s);
  }
  std::vector<uint32_t> gaps;
  for (size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
  // Must be an ASSERT: the copy below reads 24 gaps and would run past the end of a shorter
  // vector. Those gaps add up to 867 seconds, so with the first request at second 3 they end at
  // 870, well inside the 1200 simulated ones.
  ASSERT_GE(gaps.size(), 25u);
  EXPECT_EQ(at[0], 3u);
  const std::vector<uint32_t> first(gaps.begin(), gaps.begin() + 24);
  // After two short gaps of 3 the interval grows by 3 from 9 up to 57 and then stays at 60. A
  // server that is down is therefore still asked once a minute.
  EXPECT_EQ(first, (std::vector<uint32_t>{3, 3, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39, 42, 45, 48, 51, 54, 57,
                                          60, 60, 60, 60, 60}));
  rig.Deliver(rig.svr, LoopReply{.seen = A("198.51.100.7", 30000), .natType = 2, .natKeep = 25}.Bytes());
  ASSERT_EQ(rig.proc.updates.size(), 1u);
  EXPECT_TRUE(Same(rig.proc.updates[0], A("198.51.100.7", 30000)));
  rig.Take(MV_UDP4_ACT_LoopRequest);
  at.clear();
  for (uint32_t s = 1; s <= 100; ++s) {
    rig.Seconds(1);
    if (!rig.Take(MV_UDP4_ACT_LoopRequest).empty()) at.push_back(s);
  }
  ASSERT_EQ(at.size(), 4u);  // every NatKeep seconds, counted from the last request
  // Only the distances are compared, because the second of the first request depends on when the
  // last one before the reply went out.
  for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], 25u);
}

TEST(Udp4PublicAddress, LoopReplyIsTakenOnlyFromTheServer) {
  Rig rig;
  ASSERT_TRUE(rig.Enable());
  LoopReply r{.seen = A("198.51.100.7", 30000), .natType = 2, .natKeep = 30};
  // One sender has port 7001, the other the address 203.0.113.2. Neither is the server, so neither
  // may set the public address, though the content of both replies is valid.
  rig.Deliver(A("203.0.113.1", 7001), r.Bytes());
  rig.Deliver(A("203.0.113.2", 7000), r.Bytes());
  EXPECT_TRUE(rig.proc.updates.empty());
  EXPECT_EQ(rig.drv.State().pub.ip, 0u);
  // 44 bytes is the shortest LoopReply that counts, as the next test shows. One byte less is
  // ignored even when it comes from the server.
  r.size = 43;
  rig.Deliver(rig.svr, r.Bytes());
  EXPECT_EQ(rig.drv.State().pub.ip, 0u);
}

TEST(Udp4PublicAddress, ShortLoopReplyTakesAddressAndProxiesButNoNatFields) {
  Rig rig;
  ASSERT_TRUE(rig.Enable());
  // At 44 bytes the reply ends before the NAT fields. The type 3 and keep time 30 set here
  // therefore never reach the driver, which shows type 0 and a keep time of 10 instead.
  LoopReply r{.seen = A("198.51.100.7", 30000), .proxy = {A("198.51.100.20", 1), A("198.51.100.21", 2), {}},
              .natType = 3, .natKeep = 30, .symmetRute = 1, .size = 44};
  rig.Deliver(rig.svr, r.Bytes());
  const auto s = rig.drv.State();
  EXPECT_TRUE(mvUdp4Same(s.pub, U("198.51.100.7", 30000)));
  EXPECT_TRUE(mvUdp4Same(MV_UDP4_ADDR{s.proxy[1].ip, s.proxy[1].port, 0}, U("198.51.100.21", 2)));
  EXPECT_EQ(s.proxy[2].ip, 0u);
  EXPECT_EQ(s.natType, 0u);
  EXPECT_EQ(s.natKeep, 10u);
  // NatType 0: the proxies are asked at once.
  EXPECT_EQ(rig.Take(MV_UDP4_ACT_ExtLoopRequest).size(), 2u);
}

TEST(Udp4PublicAddress, NatInformationTravelsUntilTheServerConfirmsIt) {
  Rig rig;
  ASSERT_TRUE(rig.Enable());
  rig.Deliver(rig.svr, LoopReply{.seen = A("198.51.100.7", 30000), .natType = 2, .natKeep = 30}.Bytes());
  // A full cone notice sets new information.
  std::vector<uint8_t> notify = Packet(MV_UDP4_ACT_ExtFullConeNotify, 20);
  // The notice names the node that sent it at byte 4 and the address it was meant for at byte 12.
  // The second has to be our public address, or the notice is ignored.
  udp4test::PutAddr(notify, 4, A("192.0.2.50", 9000));
  udp4test::PutAddr(notify, 12, A("198.51.100.7", 30000));
  // Clears older requests so that the single one found below is known to be caused by the notice.
  rig.Take(MV_UDP4_ACT_LoopRequest);
  rig.Deliver(A("192.0.2.50", 9000), notify);
  auto req = rig.Take(MV_UDP4_ACT_LoopRequest);
  ASSERT_EQ(req.size(), 1u);
  ASSERT_EQ(req[0].bytes.size(), 56u);
  // Byte 2 marks new NAT information, bytes 44 and 45 hold the type with the full cone bit added
  // to the 2 from the server, and byte 46 holds the keep time in seconds.
  EXPECT_EQ(req[0].bytes[2], 1);
  EXPECT_EQ(mvGetBE16(req[0].bytes.data() + 44), 2u | MV_UDP4_NAT_FULLCONE);
  EXPECT_EQ(req[0].bytes[46], 30);
  // A reply that does not confirm keeps the flag (and does not overwrite our fields).
  rig.Deliver(rig.svr, LoopReply{.seen = A("198.51.100.7", 30000), .natType = 2, .natKeep = 30}.Bytes());
  EXPECT_EQ(rig.drv.State().natInfo, 1u);
  EXPECT_EQ(rig.drv.State().natType, 2u | MV_UDP4_NAT_FULLCONE);
  // Only a reply with flag 1 ends the exchange. From then on the requests carry neither the flag
  // nor the information, as the one sent after the keep time of 30 seconds shows.
  rig.Deliver(rig.svr, LoopReply{.seen = A("198.51.100.7", 30000), .flags = 1, .natType = 2, .natKeep = 30}.Bytes());
  EXPECT_EQ(rig.drv.State().natInfo, 0u);
  rig.Seconds(30);
  req = rig.Take(MV_UDP4_ACT_LoopRequest);
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(req.back().bytes[2], 0);
  EXPECT_EQ(req.back().bytes[44], 0);
}

TEST(Udp4FullCone, ForwardOnlyFromTheServerAndNoticeOnlyForUsFromAStranger) {
  Rig rig;
  ASSERT_TRUE(rig.Enable());
  rig.Deliver(rig.svr, LoopReply{.seen = A("198.51.100.7", 30000), .proxy = {A("198.51.100.20", 1)}, .natType = 2,
                                 .natKeep = 30}
                           .Bytes());
  std::vector<uint8_t> fwd = Packet(MV_UDP4_ACT_ExtFullConeForward, 20);
  udp4test::PutAddr(fwd, 12, A("192.0.2.60", 9100));
  // The same packet is tried twice. From a stranger it has no effect; from the server it makes the
  // driver send a notice to the address at byte 12, with our public address at byte 4 as the
  // forwarder.
  rig.Deliver(A("192.0.2.99", 7000), fwd);
  EXPECT_TRUE(rig.Take(MV_UDP4_ACT_ExtFullConeNotify).empty());
  rig.Deliver(rig.svr, fwd);
  auto n = rig.Take(MV_UDP4_ACT_ExtFullConeNotify);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_TRUE(Same(n[0].to, A("192.0.2.60", 9100)));
  EXPECT_TRUE(mvUdp4Same(mvUdp4GetAddr(n[0].bytes.data() + 4), U("198.51.100.7", 30000)));

  auto notice = [](const MV_ADDR& forwarder, const MV_ADDR& target) {
    std::vector<uint8_t> b = Packet(MV_UDP4_ACT_ExtFullConeNotify, 20);
    udp4test::PutAddr(b, 4, forwarder);
    udp4test::PutAddr(b, 12, target);
    return b;
  };
  // This notice fails on the target alone: port 30001 is not our mapping, which is 30000.
  rig.Deliver(A("192.0.2.50", 9000), notice(A("192.0.2.50", 9000), A("198.51.100.7", 30001)));  // not us
  // A full cone NAT is proved by a packet from an address we never sent to. A proxy may be one we
  // have contacted, and then a stricter NAT would let its packet in as well.
  rig.Deliver(A("198.51.100.20", 1), notice(A("198.51.100.20", 1), A("198.51.100.7", 30000)));  // a proxy
  EXPECT_EQ(rig.drv.State().natType & MV_UDP4_NAT_FULLCONE, 0u);
  rig.Deliver(A("192.0.2.50", 9000), notice(A("192.0.2.50", 9000), A("198.51.100.7", 30000)));
  EXPECT_EQ(rig.drv.State().natType & MV_UDP4_NAT_FULLCONE, MV_UDP4_NAT_FULLCONE);
}

TEST(Udp4ExtLoop, AnyRoleAnswersWithTheSenderAsSeen) {
  for (uint32_t server : {0u, 1u}) {
    Rig rig(server);
    ASSERT_TRUE(rig.Enable());
    // Twelve bytes is the shortest request that is answered; the same packet cut to 11 gets no
    // reply. The answer goes back to the sender and carries its address as seen here from byte 4,
    // so it learns its own mapping.
    std::vector<uint8_t> req = Packet(MV_UDP4_ACT_ExtLoopRequest, 12);
    rig.Deliver(A("192.0.2.70", 4444), req);
    auto r = rig.Take(MV_UDP4_ACT_ExtLoopReply);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(Same(r[0].to, A("192.0.2.70", 4444)));
    EXPECT_TRUE(mvUdp4Same(mvUdp4GetAddr(r[0].bytes.data() + 4), U("192.0.2.70", 4444)));
    req.resize(11);
    rig.Deliver(A("192.0.2.70", 4444), req);
    EXPECT_TRUE(rig.Take(MV_UDP4_ACT_ExtLoopReply).empty());
  }
}

TEST(Udp4DetectServer, RepliesAfterTheDelayWithinBoundsAndLimits) {
  Rig rig(1, A("203.0.113.1", 7000), MV_ADDR{}, 0);
  ASSERT_TRUE(rig.Enable());
  auto request = [](uint32_t seq, uint32_t delay) {
    std::vector<uint8_t> b = Packet(MV_UDP4_ACT_DetectRequest, 12);
    mvPutBE32(b.data() + 4, seq);
    mvPutBE32(b.data() + 8, delay);
    return b;
  };
  // The start is 4096 ticks below the wrap, so the deadline becomes a small number. A plain
  // comparison with the current tick would take it for long past and send the reply at once.
  rig.tick = 0xFFFFF000u;  // the reply's deadline lies past the tick wrap
  rig.Deliver(A("198.51.100.7", 30000), request(7, 10));
  auto echo = rig.Take(MV_UDP4_ACT_DetectRequest);
  ASSERT_EQ(echo.size(), 1u);
  // An accepted probe is echoed unchanged straight away; the DetectReply with the same sequence
  // number follows after the requested delay.
  EXPECT_EQ(echo[0].bytes, request(7, 10));
  // Delays of 0 and above 120 seconds are refused: there is no echo, and nothing is queued for
  // later.
  for (uint32_t bad : {0u, 121u, 0xFFFFFFFFu}) rig.Deliver(A("198.51.100.8", 1), request(1, bad));
  EXPECT_TRUE(rig.Take(MV_UDP4_ACT_DetectRequest).empty());
  rig.Seconds(9);
  EXPECT_TRUE(rig.Take(MV_UDP4_ACT_DetectReply).empty());
  rig.Seconds(1);
  auto reply = rig.Take(MV_UDP4_ACT_DetectReply);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_TRUE(Same(reply[0].to, A("198.51.100.7", 30000)));
  EXPECT_EQ(mvGetBE32(reply[0].bytes.data() + 4), 7u);
  rig.Seconds(20);
  EXPECT_TRUE(rig.Take(MV_UDP4_ACT_DetectReply).empty());

  // The queue holds max(size, 256) probes; DetectRequests count against the loop limit.
  for (uint32_t i = 0; i < 300; ++i) rig.Deliver(A("198.51.100.9", static_cast<uint16_t>(1000 + i)), request(i, 60));
  EXPECT_EQ(rig.Take(MV_UDP4_ACT_DetectRequest).size(), 128u);
  EXPECT_EQ(rig.drv.State().detectQueued, 128u);
  // A new second opens the limit again. The rounds offer 384 more probes to the 128 already
  // waiting, but the queue stops at 256.
  for (int s = 0; s < 3; ++s) {
    rig.Seconds(1);
    for (uint32_t i = 0; i < 128; ++i) rig.Deliver(A("198.51.100.10", static_cast<uint16_t>(1000 + i)), request(i, 60));
  }
  EXPECT_EQ(rig.drv.State().detectQueued, 256u);
  // 61 seconds pass the 60-second delay of even the last probe taken, so each queued one is
  // answered.
  rig.Seconds(61);
  EXPECT_EQ(rig.Take(MV_UDP4_ACT_DetectReply).size(), 256u);
}
