// The UDP4 driver's client role between peers on the scripted network: the
// send decisions, the connect, proxy and hole packets, what the driver tells
// about a peer, and how holes age.
#include <gtest/gtest.h>

#include <set>

#include "p2p/transport/mv_socket_udp4_hole.h"
#include "tests/p2p/transport/udp4_rig.h"

using udp4test::A;
using udp4test::LoopReply;
using udp4test::Packet;
using udp4test::PutAddr;
using udp4test::Rig;
using udp4test::Same;
using udp4test::U;

namespace {

const MV_ADDR kPub = A("198.51.100.7", 30000);  // the node's public address
const MV_ADDR kPeer = A("203.0.113.50", 6000);  // a peer behind another NAT

// The client learns its public address and NAT from the server.
void Public(Rig& r, uint16_t natType = 2, uint8_t rute = 0, uint32_t portSpan = 0) {
  ASSERT_TRUE(r.Enable());
  uint32_t same = 0;
  // Type 3, the symmetric NAT in these tests, also carries the same public IP a second time; for
  // the other types the field stays zero.
  if (natType == 3) same = mvUdp4FromAddr(kPub).ip;
  r.Deliver(r.svr, LoopReply{.seen = kPub, .natType = natType, .natKeep = 30, .symmetRute = rute, .sameIp = same,
                             .portSpan = portSpan}
                       .Bytes());
  r.net.TakeSent();
  r.kept.clear();
}

// The 20-byte payload starts at offset 12, the place it has in a tunnelled packet, so the driver
// finds room for a header in front. Byte 13 is the payload's second byte, and its value 5 is what
// the tests pass to Take to find plain data packets. A successful send returns 20.
int32_t Send(Rig& r, const MV_ADDR& to, const MV_ADDR* via, uint32_t flag) {
  uint8_t data[64] = {};
  data[13] = 5;
  MV_BUF buf{data, 12, sizeof(data), 20, 0};
  return r.drv.Send(&to, &buf, via, flag);
}

// An ExtPxy packet (143..146).
struct ExtPxy {
  uint8_t action = MV_UDP4_ACT_ExtPxyRequestDown;
  uint8_t flags = 0;
  MV_ADDR seen{}, requester{}, target{};
  MV_ADDR cnntA[3]{}, cnntB[3]{};
  uint16_t natA = 0;
  uint8_t ruteA = 0;
  uint16_t natB = 0;
  uint8_t ruteB = 0;
  // Each address takes eight bytes. The three A addresses lie at 28, 36 and 44, the three B
  // addresses at 52, 60 and 68, which brings the NAT fields to 76. Tests read sent packets at the
  // same offsets, so a change here has to be made there too.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b = Packet(action, 84);
    b[2] = flags;
    PutAddr(b, 4, seen);
    PutAddr(b, 12, requester);
    PutAddr(b, 20, target);
    for (int i = 0; i < 3; ++i) {
      PutAddr(b, 28 + 8 * i, cnntA[i]);
      PutAddr(b, 52 + 8 * i, cnntB[i]);
    }
    mvPutBE16(b.data() + 76, natA);
    b[78] = ruteA;
    mvPutBE16(b.data() + 80, natB);
    b[82] = ruteB;
    return b;
  }
};

// `port2` carries how many consecutive ports starting at `port` the entry stands for.
MV_ADDR Count(const char* ip, uint16_t port, uint16_t count) {
  MV_ADDR a = A(ip, port);
  a.port2 = count;
  return a;
}

MV_UDP4_ADDR At(const brisca::test::FakeSent& s, size_t off) { return mvUdp4GetAddr(s.bytes.data() + off); }

// The addresses are named by their offsets because their meaning depends on the direction. The
// tests put a requester's public address at 4, but a replier's public address at 28. The flags
// byte is 1 in a request and 2 in a reply.
std::vector<uint8_t> Cnnt(uint8_t action, uint8_t flags, const MV_ADDR& at4, const MV_ADDR& at20, const MV_ADDR& at28) {
  std::vector<uint8_t> b = Packet(action, 44);
  b[2] = flags;
  PutAddr(b, 4, at4);
  PutAddr(b, 20, at20);
  PutAddr(b, 28, at28);
  return b;
}

}  // namespace

// The flag of 1 asks for low-TTL packets. With a TTL of 4 they pass the own NAT and make it expect
// the peer, but normally expire before they reach the peer's side. The server is asked at the same
// time to have the peer do its part.
TEST(Udp4Hole, FirstSendToAPeerBehindAnotherNatOpensTheOwnNatAndAsksTheServer) {
  Rig r;
  Public(r);
  EXPECT_EQ(Send(r, kPeer, &r.svr, 1), 20);
  auto holes = r.Take(MV_UDP4_ACT_ExtHoleRequest);
  ASSERT_EQ(holes.size(), 3u);
  for (auto& h : holes) {
    EXPECT_TRUE(Same(h.to, kPeer));
    EXPECT_EQ(h.ttl, 4u);
  }
  auto pxy = r.Take(MV_UDP4_ACT_ExtPxyRequestUp);
  ASSERT_EQ(pxy.size(), 1u);
  EXPECT_TRUE(Same(pxy[0].to, r.svr));
  EXPECT_EQ(pxy[0].bytes.size(), 84u);
  EXPECT_TRUE(mvUdp4Same(At(pxy[0], 12), mvUdp4FromAddr(kPub)));
  EXPECT_TRUE(mvUdp4Same(At(pxy[0], 20), mvUdp4FromAddr(kPeer)));
  EXPECT_TRUE(mvUdp4Same(At(pxy[0], 28), mvUdp4FromAddr(kPub)));  // a cone NAT offers its public address
  EXPECT_TRUE(mvUdp4Same(At(pxy[0], 52), mvUdp4FromAddr(kPeer)));
  EXPECT_EQ(mvGetBE16(pxy[0].bytes.data() + 76), 2u);
  // The data packet may leave tunnelled or plain, so both kinds are collected before the count is
  // checked.
  auto data = r.Take(MV_UDP4_ACT_DataTunnel);
  for (auto& s : r.Take(5)) data.push_back(s);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_TRUE(Same(data[0].to, kPeer));
  EXPECT_EQ(data[0].ttl, 4u);

  // Proxy requests from sending: one per hole per second; without uFlag no low TTL.
  EXPECT_EQ(Send(r, kPeer, &r.svr, 0), 20);
  // This send falls into the same second as the first, so the data goes out but the server is not
  // asked again.
  EXPECT_TRUE(r.Take(MV_UDP4_ACT_ExtPxyRequestUp).empty());
  EXPECT_EQ(r.Take(5).at(0).ttl, 0u);
  r.Seconds(1);
  Send(r, kPeer, &r.svr, 0);
  EXPECT_EQ(r.Take(MV_UDP4_ACT_ExtPxyRequestUp).size(), 1u);
  // The new second allows another proxy request, but without the flag the holes are not opened
  // again.
  EXPECT_TRUE(r.Take(MV_UDP4_ACT_ExtHoleRequest).empty());
}

// The peer has the same public IP as the client, so both sit behind one NAT. The client asks the
// server for the peer's private address, and until that arrives it has nowhere to send the data.
TEST(Udp4Hole, APeerBehindTheOwnNatIsReachedOnItsPrivateAddressOnceTheServerPassedIt) {
  Rig r;
  Public(r);
  const MV_ADDR peer = A("198.51.100.7", 31000);
  // The payload is refused with -1, yet the call isn't without effect: it sends the request to the
  // server that lets a later send succeed.
  EXPECT_EQ(Send(r, peer, &r.svr, 1), -1);
  EXPECT_TRUE(r.Take(MV_UDP4_ACT_ExtHoleRequest).empty());
  auto req = r.Take(MV_UDP4_ACT_ProxyRequestUp);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_TRUE(Same(req[0].to, r.svr));
  EXPECT_TRUE(mvUdp4Same(At(req[0], 4), mvUdp4FromAddr(kPub)));
  EXPECT_TRUE(mvUdp4Same(At(req[0], 12), r.drv.State().own));
  EXPECT_TRUE(mvUdp4Same(At(req[0], 28), mvUdp4FromAddr(peer)));

  // Builds the server's answer: the client's public address at 4, the peer's at 28 and the peer's
  // private address at 36. Sender and private address vary, so that each check can fail by itself.
  auto down = [&](const MV_ADDR& from, const MV_ADDR& priv) {
    std::vector<uint8_t> b = Packet(MV_UDP4_ACT_ProxyReplyDown, 44);
    PutAddr(b, 4, kPub);
    PutAddr(b, 28, peer);
    PutAddr(b, 36, priv);
    r.Deliver(from, b);
  };
  down(A("203.0.113.66", 7000), A("192.168.1.11", 5000));  // not from the server
  down(r.svr, A("8.8.8.8", 5000));                          // a public "private" address
  // Neither answer may cause a packet: one comes from the wrong sender, the other would direct the
  // client to a public address.
  EXPECT_TRUE(r.net.TakeSent().empty());
  down(r.svr, A("192.168.1.11", 5000));
  auto cnnt = r.Take(MV_UDP4_ACT_CnntRequest);
  ASSERT_EQ(cnnt.size(), 1u);
  EXPECT_TRUE(Same(cnnt[0].to, A("192.168.1.11", 5000)));
  EXPECT_EQ(cnnt[0].bytes[2], 1);
  EXPECT_TRUE(mvUdp4Same(At(cnnt[0], 20), U("192.168.1.11", 5000)));
  EXPECT_EQ(Send(r, peer, &r.svr, 0), 20);
  // The private address is used as soon as the server has passed it, before the peer itself has
  // answered.
  EXPECT_TRUE(Same(r.Take(5).at(0).to, A("192.168.1.11", 5000)));

  // The peer's reply marks it private: packets go to where it answered from, and its
  // packets are handed up under its public address.
  r.Deliver(A("192.168.1.11", 5000), Cnnt(MV_UDP4_ACT_CnntReply, 2, kPub, kPub, peer));
  CMVSocketUDP4::HoleView v{};
  ASSERT_EQ(r.drv.Hole(peer, &v), 1u);
  // The mask looks at the three lowest flag bits and leaves the others open.
  EXPECT_EQ(v.flags & 7u, MV_UDP4_HOLE_PRIVATE | MV_UDP4_HOLE_TUNNEL);
  r.Deliver(A("192.168.1.11", 5000), std::vector<uint8_t>{0, 5, 0, 0, 1, 2, 3, 4});
  ASSERT_EQ(r.proc.recvs.size(), 1u);
  // The upper layer knows the peer by its public address, so the private source address is
  // translated back before the packet is handed up.
  EXPECT_TRUE(Same(r.proc.recvs[0].from, peer));
  r.Deliver(A("192.168.1.99", 5000), std::vector<uint8_t>{0, 5, 0, 0, 1, 2, 3, 4});  // no hole: dropped
  EXPECT_EQ(r.proc.recvs.size(), 1u);
}

TEST(Udp4Hole, ACnntRequestSetsTheFlagsBySenderAndIsAlwaysAnswered) {
  const MV_ADDR key = A("198.51.100.9", 4000);
  struct Case {
    MV_ADDR from;
    uint32_t flags;
    bool hole;
  } cases[] = {
      {A("198.51.100.9", 4100), MV_UDP4_HOLE_LOCALNAT | MV_UDP4_HOLE_TUNNEL, true},
      {A("192.168.1.20", 4000), MV_UDP4_HOLE_PRIVATE | MV_UDP4_HOLE_TUNNEL, true},
      {A("203.0.113.77", 1), MV_UDP4_HOLE_TUNNEL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    Rig r;
    Public(r);
    Send(r, key, nullptr, 0);  // the node asked for the peer
    r.Deliver(c.from, Cnnt(MV_UDP4_ACT_CnntRequest, 1, key, kPub, kPub));
    CMVSocketUDP4::HoleView v{};
    ASSERT_EQ(r.drv.Hole(key, &v), 1u);
    EXPECT_EQ(v.flags, c.flags);
    EXPECT_EQ(v.hole.ip != 0, c.hole);
    if (c.hole) {
      EXPECT_TRUE(mvUdp4Same(v.hole, mvUdp4FromAddr(c.from)));
    }
    auto reply = r.Take(MV_UDP4_ACT_CnntReply);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_TRUE(Same(reply[0].to, c.from));
    EXPECT_EQ(reply[0].bytes[2], 2);
    EXPECT_TRUE(mvUdp4Same(At(reply[0], 20), mvUdp4FromAddr(c.from)));
    EXPECT_TRUE(mvUdp4Same(At(reply[0], 28), mvUdp4FromAddr(kPub)));
    EXPECT_TRUE(mvUdp4Same(At(reply[0], 36), r.drv.State().own));
  }
}

// A count of 5 from port 1000 gives 1000 to 1004, and a count of 0 still gives one port. From
// 65534 a count of 4 wraps around to 0 and 1. A count of 65535 is cut to 32 ports, 2000 to 2031,
// and a private address gets none.
TEST(Udp4Hole, ConnectCopiesCoverThePortCountUpToItsCapAndOnlyPublicAddresses) {
  struct Case {
    MV_ADDR entry;
    std::vector<uint16_t> ports;
  } cases[] = {
      {Count("198.51.100.77", 1000, 5), {1000, 1001, 1002, 1003, 1004}},
      {Count("198.51.100.77", 1000, 0), {1000}},
      {Count("198.51.100.77", 65534, 4), {65534, 65535, 0, 1}},
      {Count("198.51.100.77", 2000, 65535), {}},  // 32 ports from 2000
      {Count("10.0.0.5", 1000, 3), {}},           // not public: none
  };
  // The index is tied to the order of the rows above: row 3 is the one with the capped count.
  for (uint16_t p = 2000; p < 2032; ++p) cases[3].ports.push_back(p);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.port);
    Rig r;
    Public(r);
    r.Deliver(r.svr, ExtPxy{.requester = kPeer, .target = kPub, .cnntA = {c.entry}, .natA = 2}.Bytes());
    std::vector<uint16_t> ports;
    size_t toKey = 0;
    for (auto& s : r.Take(MV_UDP4_ACT_ExtCnntRequest)) {
      EXPECT_TRUE(mvUdp4Same(At(s, 4), mvUdp4FromAddr(s.to)));
      EXPECT_TRUE(mvUdp4Same(At(s, 12), mvUdp4FromAddr(kPub)));
      EXPECT_TRUE(mvUdp4Same(At(s, 20), mvUdp4FromAddr(kPeer)));
      // Besides the entry's ports, one copy goes to the peer's key address. It is counted apart,
      // so that the port list can be compared exactly and in order.
      if (Same(s.to, kPeer)) {
        ++toKey;
      } else {
        EXPECT_EQ(s.to.ip[3], c.entry.ip[3]);
        ports.push_back(s.to.port);
      }
    }
    EXPECT_EQ(toKey, 1u);
    EXPECT_EQ(ports, c.ports);
    auto reply = r.Take(MV_UDP4_ACT_ExtPxyReplyUp);
    // The server gets its reply even when the entry was not usable and no copies went to it.
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_TRUE(Same(reply[0].to, r.svr));
    EXPECT_EQ(reply[0].bytes[2], 0);
    // A client behind a cone NAT offers its public address in the first B field and its NAT type,
    // 2, at offset 80.
    EXPECT_TRUE(mvUdp4Same(At(reply[0], 52), mvUdp4FromAddr(kPub)));
    EXPECT_EQ(mvGetBE16(reply[0].bytes.data() + 80), 2u);
  }
}

// These packets name the addresses the client would send to, and a single entry can ask for many
// ports. The driver therefore acts on them only when they come from the server. Eight actions are
// tried from another address; none may send a packet or create a hole.
TEST(Udp4Hole, ForgedControlPacketsFromAnyoneButTheServerSendNothing) {
  Rig r;
  Public(r);
  const MV_ADDR forger = A("203.0.113.66", 7000);
  const MV_ADDR victim = A("192.0.2.200", 53);
  for (uint8_t action : {MV_UDP4_ACT_ExtPxyRequestDown, MV_UDP4_ACT_ExtPxyReplyDown, MV_UDP4_ACT_ExtPxyRequestUp,
                         MV_UDP4_ACT_ExtPxyReplyUp}) {
    SCOPED_TRACE(action);
    r.Deliver(forger, ExtPxy{.action = action, .seen = victim, .requester = victim, .target = kPub,
                             .cnntA = {Count("192.0.2.200", 1, 65535)}, .cnntB = {Count("192.0.2.200", 1, 65535)}}
                          .Bytes());
    EXPECT_TRUE(r.net.TakeSent().empty());
  }
  for (uint8_t action : {MV_UDP4_ACT_ProxyRequestDown, MV_UDP4_ACT_ProxyReplyDown, MV_UDP4_ACT_ProxyRequestUp,
                         MV_UDP4_ACT_ProxyReplyUp}) {
    std::vector<uint8_t> b = Packet(action, 44);
    PutAddr(b, 4, victim);
    PutAddr(b, 12, A("192.168.1.50", 1));
    PutAddr(b, 28, kPub);
    r.Deliver(forger, b);
    EXPECT_TRUE(r.net.TakeSent().empty());
  }
  // Not even an empty hole may remain, or strangers could fill the table.
  EXPECT_EQ(r.drv.HoleCount(), 0u);
}

// The replier checks the port the requester has for it in the first B entry. With range 10 from
// 40000, port 40009 is inside and 50000 is outside, which sets the resend flag. Range 0 stands for
// the single port 40000, so 40001 already asks for a resend.
TEST(Udp4Hole, ASymmetricReplierOutsideItsRangeAsksForTheRequestOnceMore) {
  // The replier: symmetric with its ports in [40000, 40000 + range).
  struct Case {
    uint16_t range, port;
    uint8_t resend;
  } cases[] = {{10, 50000, 1}, {10, 40009, 0}, {0, 40000, 0}, {0, 40001, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Rig r;
    Public(r, 3, 2, static_cast<uint32_t>(c.range) << 16 | 40000);
    r.Deliver(r.svr, ExtPxy{.requester = kPeer, .target = kPub, .cnntA = {Count("203.0.113.50", 7000, 1)},
                            .cnntB = {A("198.51.100.7", c.port)}, .natA = 3, .ruteA = 3}
                         .Bytes());
    // The requester's NAT is of type 3 with rute 3, so copies to its known port are held back
    // whether or not a resend is asked for.
    EXPECT_TRUE(r.Take(MV_UDP4_ACT_ExtCnntRequest).empty());
    auto reply = r.Take(MV_UDP4_ACT_ExtPxyReplyUp);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].bytes[2], c.resend);
    EXPECT_EQ(reply[0].bytes[82], 2);
  }

  // The requester (SymmetRute 3) sends again with the replier's three addresses, once per
  // fresh request.
  Rig a;
  Public(a, 3, 3);
  Send(a, kPeer, &a.svr, 0);
  a.net.TakeSent();
  a.kept.clear();
  // Flag 1 is the replier's wish to have the request again, this time with its real addresses. The
  // first entry covers ten ports from 40000.
  const ExtPxy back{.action = MV_UDP4_ACT_ExtPxyReplyDown, .flags = 1, .seen = kPub, .requester = kPub,
                    .target = kPeer, .cnntB = {Count("203.0.113.50", 40000, 10), A("203.0.113.51", 1),
                                               A("203.0.113.52", 2)},
                    .natB = 3, .ruteB = 2};
  a.Deliver(a.svr, back.Bytes());
  auto again = a.Take(MV_UDP4_ACT_ExtPxyRequestUp);
  ASSERT_EQ(again.size(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(mvUdp4Same(At(again[0], 52 + 8 * i), mvUdp4FromAddr(back.cnntB[i])));
  EXPECT_TRUE(a.Take(MV_UDP4_ACT_ExtCnntRequest).empty());
  a.Deliver(a.svr, back.Bytes());
  // The same reply again has no effect, because the one repeat this request allowed is used up.
  // This keeps the two sides from answering each other without end.
  EXPECT_TRUE(a.Take(MV_UDP4_ACT_ExtPxyRequestUp).empty());
  a.Seconds(1);
  // A send in the next second makes a fresh request, and that allows one more repeat.
  Send(a, kPeer, &a.svr, 0);
  EXPECT_EQ(a.Take(MV_UDP4_ACT_ExtPxyRequestUp).size(), 1u);
  a.Deliver(a.svr, back.Bytes());
  EXPECT_EQ(a.Take(MV_UDP4_ACT_ExtPxyRequestUp).size(), 1u);
}

// With rute 3 on both sides neither can tell the other a usable port, so no copies are sent and no
// resend is asked for. The requester tells the upper layer that the connect failed instead of
// leaving it waiting.
TEST(Udp4Hole, TwoPortDependentSymmetricNatsSendNoCopiesAndTheRequesterGivesUp) {
  Rig b;
  Public(b, 3, 3);
  b.Deliver(b.svr, ExtPxy{.requester = kPeer, .target = kPub, .cnntA = {Count("203.0.113.50", 7000, 1)},
                          .natA = 3, .ruteA = 3}
                       .Bytes());
  EXPECT_TRUE(b.Take(MV_UDP4_ACT_ExtCnntRequest).empty());
  EXPECT_EQ(b.Take(MV_UDP4_ACT_ExtPxyReplyUp).at(0).bytes[2], 0);

  Rig a;
  Public(a, 3, 3);
  Send(a, kPeer, &a.svr, 0);
  a.net.TakeSent();
  a.Deliver(a.svr, ExtPxy{.action = MV_UDP4_ACT_ExtPxyReplyDown, .seen = kPub, .requester = kPub, .target = kPeer,
                          .cnntB = {Count("203.0.113.50", 7000, 1)}, .natB = 3, .ruteB = 3}
                       .Bytes());
  EXPECT_TRUE(a.Take(MV_UDP4_ACT_ExtCnntRequest).empty());
  ASSERT_EQ(a.proc.connects.size(), 1u);
  EXPECT_TRUE(Same(a.proc.connects[0].first, kPeer));
  // The second value is the outcome: 0 for failure here, 1 for the successful connect in the next
  // test.
  EXPECT_EQ(a.proc.connects[0].second, 0u);
}

// A hole may be moved by packets from an address the server has named for the peer, or from the IP
// of the peer's key. Otherwise a stranger who names the right key could draw the traffic to
// itself.
TEST(Udp4Hole, AHoleIsPointedOnlyFromThePeersOwnAddresses) {
  Rig a;
  Public(a);
  Send(a, kPeer, &a.svr, 0);
  // The server passes the peer's connect addresses: one on another IPv4 address.
  a.Deliver(a.svr, ExtPxy{.action = MV_UDP4_ACT_ExtPxyReplyDown, .seen = kPub, .requester = kPub, .target = kPeer,
                          .cnntB = {Count("198.51.100.77", 1000, 1)}, .natB = 2}
                       .Bytes());
  auto copies = a.Take(MV_UDP4_ACT_ExtCnntRequest);
  ASSERT_EQ(copies.size(), 2u);  // the key and the connect address
  std::vector<uint8_t> reply = Packet(MV_UDP4_ACT_ExtCnntReply, 36);
  // The replier states here where it saw the client. Because this equals the client's public
  // address, the tunnel flag is cleared.
  PutAddr(reply, 4, kPub);
  PutAddr(reply, 12, kPub);
  PutAddr(reply, 20, kPeer);
  PutAddr(reply, 28, A("10.5.5.5", 1000));
  a.Deliver(A("198.51.100.77", 1000), reply);
  CMVSocketUDP4::HoleView v{};
  ASSERT_EQ(a.drv.Hole(kPeer, &v), 1u);
  // The hole follows the address the reply came from, not the private address written at offset
  // 28.
  EXPECT_TRUE(mvUdp4Same(v.hole, U("198.51.100.77", 1000)));
  EXPECT_EQ(v.flags & MV_UDP4_HOLE_TUNNEL, 0u);  // it saw us at our public address
  ASSERT_EQ(a.proc.connects.size(), 1u);
  EXPECT_EQ(a.proc.connects[0].second, 1u);

  // A stranger's hole, connect, reply and tunnelled packets leave the hole where it is.
  const MV_ADDR stranger = A("192.0.2.99", 1);
  std::vector<uint8_t> hole = Packet(MV_UDP4_ACT_ExtHoleRequest, 20);
  // Each of these packets names the peer's key and is well formed, so the sender's address is the
  // one thing that can set it apart.
  PutAddr(hole, 4, kPeer);
  a.Deliver(stranger, hole);
  std::vector<uint8_t> cnnt = Packet(MV_UDP4_ACT_ExtCnntRequest, 36);
  PutAddr(cnnt, 4, kPub);
  PutAddr(cnnt, 12, kPeer);
  a.Deliver(stranger, cnnt);
  a.Deliver(stranger, reply);
  std::vector<uint8_t> tun = Packet(MV_UDP4_ACT_DataTunnel, 20);
  PutAddr(tun, 4, kPeer);
  tun[13] = 5;
  a.Deliver(stranger, tun);
  ASSERT_EQ(a.drv.Hole(kPeer, &v), 1u);
  EXPECT_TRUE(mvUdp4Same(v.hole, U("198.51.100.77", 1000)));
  // The stranger's copy of the reply must not report a second connect either.
  EXPECT_EQ(a.proc.connects.size(), 1u);
  EXPECT_EQ(Send(a, kPeer, &a.svr, 0), 20);
  // The list may still hold the data packet of the first send, so the newest entry is the one to
  // check.
  EXPECT_TRUE(Same(a.Take(5).back().to, A("198.51.100.77", 1000)));

  // The peer's key address may move it.
  a.Deliver(A("203.0.113.50", 6001), hole);
  ASSERT_EQ(a.drv.Hole(kPeer, &v), 1u);
  // Port 6001 differs from the key's 6000, so the key's IP is enough and the port may change.
  EXPECT_TRUE(mvUdp4Same(v.hole, U("203.0.113.50", 6001)));
}

TEST(Udp4Hole, PeerInfoGivesTheThroughValueOfThePeersNat) {
  struct Case {
    uint16_t nat;
    uint32_t through;
  } cases[] = {{0x102, 5}, {2, 7}, {3, 8}, {1, 4}, {0, 0}};
  Rig r;
  Public(r);
  uint16_t port = 6000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nat);
    // Each case takes a new port, from 6001 on, and so gets a hole of its own that no earlier case
    // has touched.
    const MV_ADDR peer = A("203.0.113.50", ++port);
    r.Deliver(r.svr, ExtPxy{.requester = peer, .target = kPub, .cnntA = {Count("203.0.113.50", port, 1)},
                            .natA = c.nat}
                         .Bytes());
    // 99 is not among the expected values, so a result that was not written is noticed, also in
    // the row that expects 0.
    uint32_t through = 99;
    EXPECT_EQ(r.drv.GetPeerInfo(&peer, &through, nullptr, nullptr, nullptr), 1u);
    EXPECT_EQ(through, c.through);
  }
  const MV_ADDR local = A("198.51.100.7", 31000);  // behind the own NAT
  Send(r, local, &r.svr, 0);
  uint32_t through = 0;
  EXPECT_EQ(r.drv.GetPeerInfo(&local, &through, nullptr, nullptr, nullptr), 1u);
  // Before the peer has been heard, a peer behind the own NAT gives 12; after its connect request
  // it gives 13.
  EXPECT_EQ(through, 12u);
  r.Deliver(A("198.51.100.7", 31000), Cnnt(MV_UDP4_ACT_CnntRequest, 1, local, kPub, kPub));
  MV_ADDR a1{}, a2{}, a3{};
  EXPECT_EQ(r.drv.GetPeerInfo(&local, &through, &a1, &a2, &a3), 1u);
  EXPECT_EQ(through, 13u);
  EXPECT_TRUE(Same(a1, kPub));
  EXPECT_TRUE(Same(a2, local));
  EXPECT_EQ(r.drv.GetPeerInfo(&r.svr, &through, &a1, &a2, &a3), 1u);
  // The server has no hole to look up. Its value comes from the client's own NAT, type 2, which
  // gives the same 7 as in the table.
  EXPECT_EQ(through, 7u);  // by the own NAT: a cone
  EXPECT_TRUE(Same(a1, mvUdp4ToAddr(r.drv.State().own)));
  EXPECT_TRUE(Same(a2, r.svr));
  EXPECT_TRUE(Same(a3, r.svr));
  const MV_ADDR unknown = A("203.0.113.99", 1);
  EXPECT_EQ(r.drv.GetPeerInfo(&unknown, &through, nullptr, nullptr, nullptr), 0u);
  r.drv.Enable(0, 0);
  // Disabling takes away even the answer about the server, which was known a moment ago.
  EXPECT_EQ(r.drv.GetPeerInfo(&r.svr, &through, nullptr, nullptr, nullptr), 0u);

  Rig server(1, A("203.0.113.1", 7000), MV_ADDR{}, 0);
  ASSERT_TRUE(server.Enable());
  through = 99;
  EXPECT_EQ(server.drv.GetPeerInfo(&unknown, &through, nullptr, nullptr, nullptr), 1u);
  // A driver in the server role answers 1 for an address it doesn't know and leaves `through` as
  // it was, so its callers can't rely on the value.
  EXPECT_EQ(through, 99u);
}

// Two limits are checked. A hole without further traffic lasts 59 seconds and is gone at 60. One
// that is still sent to but hears nothing goes sooner, after more than ten seconds, so sending
// alone does not keep it alive.
TEST(Udp4Hole, SilentOrUnansweredHolesAreSwept) {
  Rig r;
  Public(r);
  // No server is passed, so no one is asked about the peer and nothing can answer in its place.
  Send(r, kPeer, nullptr, 0);
  r.Seconds(59);
  EXPECT_EQ(r.drv.Hole(kPeer, nullptr), 1u);
  r.Seconds(1);
  EXPECT_EQ(r.drv.Hole(kPeer, nullptr), 0u);

  Send(r, kPeer, nullptr, 0);
  for (int i = 0; i < 9; ++i) {
    // After nine rounds the clock stands at nine seconds and the hole is still there. The send at
    // ten passes the limit, and the next second sweeps it.
    r.Seconds(1);
    Send(r, kPeer, nullptr, 0);
  }
  EXPECT_EQ(r.drv.Hole(kPeer, nullptr), 1u);
  r.Seconds(1);
  Send(r, kPeer, nullptr, 0);  // ten seconds of sending past the last packet heard
  r.Seconds(1);
  EXPECT_EQ(r.drv.Hole(kPeer, nullptr), 0u);
}

// Each request would cause 1 + 32 = 33 packets. Two of them fit into a second; the third gets no
// copies at all rather than a part of them.
TEST(Udp4Hole, ConnectCopiesToOnePeerAreBoundedPerSecond) {
  Rig r;
  Public(r);
  const auto request = ExtPxy{.requester = kPeer, .target = kPub, .cnntA = {Count("198.51.100.77", 2000, 32)},
                              .natA = 2}
                           .Bytes();
  std::vector<size_t> copies;
  for (int i = 0; i < 3; ++i) {
    r.Deliver(r.svr, request);
    copies.push_back(r.Take(MV_UDP4_ACT_ExtCnntRequest).size());
  }
  EXPECT_EQ(copies, (std::vector<size_t>{33, 33, 0}));  // the key and 32 ports, twice a second
  EXPECT_EQ(r.Take(MV_UDP4_ACT_ExtPxyReplyUp).size(), 3u);  // every request is still answered
  r.Seconds(1);
  r.Deliver(r.svr, request);
  // The next second starts a new allowance, so the peer can still be reached after a burst of
  // requests.
  EXPECT_EQ(r.Take(MV_UDP4_ACT_ExtCnntRequest).size(), 33u);
}

// Forged connect and hole packets, each with a new key and a new source:
// every one is answered to its own sender once, none makes a hole, and
// nothing goes to the keys they name.
TEST(Udp4Hole, ForgedConnectAndHolePacketsWithNewKeysMakeNoHoles) {
  Rig r;
  Public(r);
  constexpr uint32_t kForged = 20000;
  const uint8_t actions[] = {MV_UDP4_ACT_CnntRequest, MV_UDP4_ACT_ExtCnntRequest, MV_UDP4_ACT_ExtHoleRequest};
  size_t received = 0, sent = 0, ttl4 = 0, elsewhere = 0;
  for (uint32_t i = 0; i < kForged; ++i) {
    MV_ADDR key{}, from{};
    key.ip[3] = htonl(0x2D000000u + i);   // 45.0.x.y
    from.ip[3] = htonl(0x2E000000u + i);  // 46.0.x.y
    key.port = static_cast<uint16_t>(1000 + i % 60000);
    from.port = 9;
    const uint8_t action = actions[i % 3];
    std::vector<uint8_t> b = Packet(action, action == MV_UDP4_ACT_ExtHoleRequest ? 20 : 44);
    PutAddr(b, 4, action == MV_UDP4_ACT_ExtCnntRequest ? kPub : key);
    PutAddr(b, 12, action == MV_UDP4_ACT_ExtCnntRequest ? key : kPub);
    received += b.size();
    r.Deliver(from, b);
    for (const auto& s : r.net.TakeSent()) {
      sent += s.bytes.size();
      if (s.ttl == 4) ++ttl4;
      if (!Same(s.to, from)) ++elsewhere;
    }
  }
  EXPECT_EQ(r.drv.HoleCount(), 0u);
  EXPECT_EQ(ttl4, 0u);
  EXPECT_EQ(elsewhere, 0u);
  EXPECT_LE(sent, received);
}

// Peers the server introduces fill the table up to its cap: the oldest hole
// that never heard from its peer makes room, an answered one stays.
TEST(Udp4Hole, TheHoleTableIsCappedAndGivesUpItsOldestUnansweredHole) {
  Rig r;  // 32 sockets: 64 holes
  Public(r);
  Send(r, kPeer, &r.svr, 0);
  std::vector<uint8_t> reply = Packet(MV_UDP4_ACT_ExtCnntReply, 36);
  PutAddr(reply, 4, kPub);
  PutAddr(reply, 20, kPeer);
  r.Deliver(kPeer, reply);
  auto introduced = [](uint32_t i) { return A("198.51.100.200", static_cast<uint16_t>(2000 + i)); };
  for (uint32_t i = 0; i < 1000; ++i) {
    r.Deliver(r.svr, ExtPxy{.requester = introduced(i), .target = kPub, .natA = 2}.Bytes());
    ASSERT_LE(r.drv.HoleCount(), 64u);
  }
  EXPECT_EQ(r.drv.HoleCount(), 64u);
  EXPECT_EQ(r.drv.Hole(kPeer, nullptr), 1u);
  EXPECT_EQ(r.drv.Hole(introduced(0), nullptr), 0u);
  EXPECT_EQ(r.drv.Hole(introduced(999), nullptr), 1u);
  EXPECT_EQ(r.drv.Hole(introduced(999 - 62), nullptr), 1u);
  EXPECT_EQ(r.drv.Hole(introduced(999 - 63), nullptr), 0u);
}

// Behind a server on a private address the holes age as well.
TEST(Udp4Hole, HolesAreSweptWhateverTheServersAddressKind) {
  Rig r(0, A("192.168.1.10", 0), A("192.168.1.1", 7000));
  ASSERT_TRUE(r.Enable());
  r.Deliver(r.svr, ExtPxy{.requester = kPeer, .target = A("192.168.1.10", 0), .natA = 2}.Bytes());
  ASSERT_EQ(r.drv.Hole(kPeer, nullptr), 1u);
  r.Seconds(60);
  EXPECT_EQ(r.drv.Hole(kPeer, nullptr), 0u);
}
