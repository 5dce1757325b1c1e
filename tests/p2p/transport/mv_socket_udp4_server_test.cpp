// The UDP4 driver's server role on the scripted network: LoopRequests and
// the client tables, the external proxies, the full-cone test, the relays
// and what the server refuses to relay.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <set>

#include "tests/p2p/transport/udp4_rig.h"

using udp4test::A;
using udp4test::Packet;
using udp4test::PutAddr;
using udp4test::Rig;
using udp4test::Same;

namespace {

struct Server : Rig {
  Server() : Rig(1, A("203.0.113.1", 7000), MV_ADDR{}, 0) {}
};

// A LoopRequest from a client whose own address is `own`; with `nat`, the
// NAT block (type word) is stated.
std::vector<uint8_t> Loop(const MV_ADDR& own, int nat = -1, size_t size = 56, const MV_ADDR* proxies = nullptr,
                          uint16_t proxyFlags = 0) {
  std::vector<uint8_t> b = Packet(MV_UDP4_ACT_LoopRequest, 56);
  PutAddr(b, 12, own);
  if (proxies != nullptr) {
    for (int i = 0; i < 3; ++i) {
      MV_ADDR p = proxies[i];
      p.port2 = proxyFlags;
      PutAddr(b, 20 + 8 * i, p);
    }
  }
  if (nat >= 0) {
    b[2] = 1;
    mvPutBE16(b.data() + 44, static_cast<uint16_t>(nat));
    b[46] = 30;
  }
  b.resize(size);
  return b;
}

MV_ADDR Client(int i) {
  char ip[32];
  std::snprintf(ip, sizeof(ip), "198.51.100.%d", i);
  return A(ip, static_cast<uint16_t>(20000 + i));
}

// A public client (own address = public address) enters the proxy table.
void AddProxy(Server& s, const MV_ADDR& a) { s.Deliver(a, Loop(a)); }

std::set<uint32_t> ProxiesIn(const brisca::test::FakeSent& reply) {
  std::set<uint32_t> ips;
  for (int i = 0; i < 3; ++i) {
    const MV_UDP4_ADDR p = mvUdp4GetAddr(reply.bytes.data() + 20 + 8 * i);
    if (p.ip != 0) ips.insert(p.ip);
  }
  return ips;
}

}  // namespace

TEST(Udp4Server, LoopRequestsBeyondTheLimitAreDroppedUntilTheNextSecond) {
  Server s;
  ASSERT_TRUE(s.Enable());
  for (int i = 0; i < 129; ++i) s.Deliver(A("198.51.100.5", static_cast<uint16_t>(1000 + i)), Loop(A("10.0.0.5", 1)));
  EXPECT_EQ(s.Take(MV_UDP4_ACT_LoopReply).size(), 128u);
  s.Seconds(1);
  s.Deliver(A("198.51.100.5", 999), Loop(A("10.0.0.5", 1)));
  EXPECT_EQ(s.Take(MV_UDP4_ACT_LoopReply).size(), 1u);
}

TEST(Udp4Server, AClientOnAPublicAddressBecomesAProxyOfOthersAndNeverItsOwn) {
  Server s;
  ASSERT_TRUE(s.Enable());
  for (int i = 1; i <= 3; ++i) AddProxy(s, Client(i));
  auto own = s.Take(MV_UDP4_ACT_LoopReply);
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(mvGetBE16(own[0].bytes.data() + 44), 1u);  // stored as without NAT
  EXPECT_TRUE(Same(mvUdp4ToAddr(mvUdp4GetAddr(own[0].bytes.data() + 4)), Client(1)));
  // The third client's own selection ran before it was a proxy; it never names itself.
  s.Deliver(Client(3), Loop(Client(3), -1, 56, nullptr, 0));
  auto again = s.Take(MV_UDP4_ACT_LoopReply);
  ASSERT_EQ(again.size(), 1u);

  // A NATed client gets the three; a 44-byte request still carries them.
  const MV_ADDR natted = A("192.0.2.50", 40000);
  s.Deliver(natted, Loop(A("10.0.0.9", 5000), 2));
  auto reply = s.Take(MV_UDP4_ACT_LoopReply);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].bytes[2], 1);
  EXPECT_EQ(ProxiesIn(reply[0]).size(), 3u);
  // Naming them back proves the client hears this server: now a short request is answered too.
  MV_ADDR given[3];
  for (int i = 0; i < 3; ++i) given[i] = mvUdp4ToAddr(mvUdp4GetAddr(reply[0].bytes.data() + 20 + 8 * i));
  s.Seconds(1);
  s.Deliver(natted, Loop(A("10.0.0.9", 5000), -1, 56, given));
  ASSERT_EQ(s.Take(MV_UDP4_ACT_LoopReply).size(), 1u);
  s.Deliver(natted, Loop(A("10.0.0.9", 5000), -1, 44));
  reply = s.Take(MV_UDP4_ACT_LoopReply);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].bytes.size(), 56u);
  EXPECT_EQ(reply[0].bytes[2], 0);
  EXPECT_EQ(ProxiesIn(reply[0]).size(), 3u);

  // A client reporting an unanswered proxy is given a new selection without itself.
  const MV_ADDR reported[3] = {Client(1), Client(2), Client(3)};
  for (int k = 0; k < 20; ++k) {
    s.Deliver(Client(1), Loop(Client(1), -1, 56, reported, 1));
    auto r = s.Take(MV_UDP4_ACT_LoopReply);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(ProxiesIn(r[0]).count(Client(1).ip[3]), 0u);
    s.Seconds(1);
  }
}

TEST(Udp4Server, RelaysGoOnlyToKnownClientsInTheRequestersOwnName) {
  Server s;
  ASSERT_TRUE(s.Enable());
  const MV_ADDR a = A("192.0.2.50", 40000), b = A("192.0.2.60", 41000);
  s.Deliver(a, Loop(A("10.0.0.9", 5000), 2));
  s.Deliver(b, Loop(A("10.0.1.9", 5000), 2));
  s.net.TakeSent();
  auto ext = [&](uint8_t action, const MV_ADDR& at4, const MV_ADDR& at12, const MV_ADDR& at20) {
    std::vector<uint8_t> p = Packet(action, 84);
    PutAddr(p, 4, at4);
    PutAddr(p, 12, at12);
    PutAddr(p, 20, at20);
    return p;
  };
  s.Deliver(a, ext(MV_UDP4_ACT_ExtPxyRequestUp, MV_ADDR{}, a, b));
  auto down = s.Take(MV_UDP4_ACT_ExtPxyRequestDown);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_TRUE(Same(down[0].to, b));
  EXPECT_TRUE(Same(mvUdp4ToAddr(mvUdp4GetAddr(down[0].bytes.data() + 4)), a));
  s.Deliver(b, ext(MV_UDP4_ACT_ExtPxyReplyUp, a, a, b));
  auto up = s.Take(MV_UDP4_ACT_ExtPxyReplyDown);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_TRUE(Same(up[0].to, a));

  const MV_ADDR victim = A("203.0.113.200", 53);
  s.Deliver(a, ext(MV_UDP4_ACT_ExtPxyRequestUp, MV_ADDR{}, a, victim));   // unknown target
  s.Deliver(a, ext(MV_UDP4_ACT_ExtPxyRequestUp, MV_ADDR{}, victim, b));   // in another's name
  s.Deliver(b, ext(MV_UDP4_ACT_ExtPxyReplyUp, victim, a, b));             // reply to an unknown
  std::vector<uint8_t> pr = Packet(MV_UDP4_ACT_ProxyRequestUp, 44);
  PutAddr(pr, 4, a);
  PutAddr(pr, 28, victim);
  s.Deliver(a, pr);
  EXPECT_TRUE(s.net.TakeSent().empty());
  PutAddr(pr, 28, b);
  s.Deliver(a, pr);
  auto pdown = s.Take(MV_UDP4_ACT_ProxyRequestDown);
  ASSERT_EQ(pdown.size(), 1u);
  EXPECT_TRUE(Same(mvUdp4ToAddr(mvUdp4GetAddr(pdown[0].bytes.data() + 20)), a));

  // A client silent for more than 120 s is swept and no longer relayed to.
  s.Seconds(120);
  EXPECT_EQ(s.drv.ClientSeen(&b, 120), 1u);
  s.Seconds(1);
  EXPECT_EQ(s.drv.ClientSeen(&b, 120), 0u);
  s.Deliver(a, Loop(A("10.0.0.9", 5000), 2));
  s.net.TakeSent();
  s.Deliver(a, ext(MV_UDP4_ACT_ExtPxyRequestUp, MV_ADDR{}, a, b));
  EXPECT_TRUE(s.Take(MV_UDP4_ACT_ExtPxyRequestDown).empty());
}

TEST(Udp4Server, ATunnelledPacketFromAMovedClientGetsALoopReplyAndIsNotDelivered) {
  Server s;
  ASSERT_TRUE(s.Enable());
  const MV_ADDR a = A("192.0.2.50", 40000);
  std::vector<uint8_t> t = Packet(MV_UDP4_ACT_DataTunnel, 68);  // no smaller than the reply: it may be answered
  PutAddr(t, 4, A("192.0.2.50", 39999));
  t[13] = 5;
  s.Deliver(a, t);
  EXPECT_TRUE(s.proc.recvs.empty());
  auto r = s.Take(MV_UDP4_ACT_LoopReply);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(Same(r[0].to, a));
  PutAddr(t, 4, a);
  s.Deliver(a, t);
  ASSERT_EQ(s.proc.recvs.size(), 1u);
  EXPECT_EQ(s.proc.recvs[0].bytes.size(), 56u);
}

TEST(Udp4Server, AConeClientIsTestedThroughThreeOtherClientsOnce) {
  for (int others : {2, 4}) {
    SCOPED_TRACE(others);
    Server s;
    ASSERT_TRUE(s.Enable());
    for (int i = 0; i < others + 2; ++i) {
      char ip[32];
      std::snprintf(ip, sizeof(ip), "192.0.2.%d", 80 + i);
      s.Deliver(A(ip, 5000), Loop(A("10.8.0.1", 1), 3));
      // Confirmed clients (their sessions pass the socket process); two more are not.
      s.proc.receiveAnswer = i < others ? 1 : 0;
      s.Deliver(A(ip, 5000), Packet(5, 8));
    }
    s.proc.receiveAnswer = 0;
    s.net.TakeSent();
    const MV_ADDR cone = A("203.0.113.77", 30000);
    size_t total = 0;
    for (int k = 0; k < 3; ++k) {
      s.Deliver(cone, Loop(A("10.9.0.1", 1), 2));
      auto f = s.Take(MV_UDP4_ACT_ExtFullConeForward);
      for (auto& x : f) {
        EXPECT_TRUE(Same(mvUdp4ToAddr(mvUdp4GetAddr(x.bytes.data() + 12)), cone));
        EXPECT_NE(x.to.ip[3], cone.ip[3]);
        EXPECT_LT(ntohl(x.to.ip[3]) & 0xFF, 80u + others);
      }
      total += f.size();
    }
    EXPECT_EQ(total, others == 2 ? 6u : 3u);
  }
}

TEST(Udp4Server, PortRecordsPerClientAreCappedAndAChangedNatIsNoticedOnceInTenSeconds) {
  Server s;
  ASSERT_TRUE(s.Enable());
  for (int i = 0; i < 100; ++i) {
    s.Deliver(A("192.0.2.50", static_cast<uint16_t>(1000 + i)), Loop(A("10.0.0.9", 5000), 2));
    if (i % 60 == 59) s.Seconds(1);
  }
  s.net.TakeSent();
  s.Seconds(10);
  // Ports whose sessions the socket process lets through are confirmed clients.
  s.proc.receiveAnswer = 1;
  for (uint16_t port = 1000; port < 1100; ++port) {
    if (port % 3 == 0) s.Deliver(A("192.0.2.50", port), Packet(5, 8));
  }
  s.proc.receiveAnswer = 0;
  // A new NAT type from one port: the confirmed other ports of the subnet hear of it, at most 16.
  s.Deliver(A("192.0.2.50", 999), Loop(A("10.0.0.9", 5000), 3));
  auto notes = s.Take(MV_UDP4_ACT_LoopReply);
  EXPECT_EQ(notes.size(), 1u + 16u);
  std::set<uint16_t> ports;
  for (auto& n : notes) ports.insert(n.to.port);
  for (uint16_t port : ports) EXPECT_TRUE(port == 999 || (port % 3 == 0 && port >= 1036)) << port;
  s.Deliver(A("192.0.2.50", 999), Loop(A("10.0.0.9", 5000), 2));
  EXPECT_EQ(s.Take(MV_UDP4_ACT_LoopReply).size(), 1u);
}

// Whatever a stranger sends, the server sends no address more bytes in a
// second than it got from it; replies to tunnelled packets from a moved
// client count against the loop limit.
TEST(Udp4Server, NoStrangerGetsMoreBytesBackThanItSent) {
  Server s;
  ASSERT_TRUE(s.Enable());
  const MV_ADDR forged = A("192.0.2.77", 4000);
  std::vector<uint8_t> tun = Packet(MV_UDP4_ACT_DataTunnel, 16);
  PutAddr(tun, 4, A("192.0.2.77", 3999));
  tun[13] = 5;
  const std::vector<uint8_t> shortLoop = Loop(A("10.0.0.7", 1), -1, 44);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {{"tunnel", tun}, {"short loop", shortLoop}, {"loop", Loop(A("10.0.0.7", 1), 2)}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    size_t in = 0, out = 0;
    for (int i = 0; i < 1000; ++i) {
      s.Deliver(forged, k.bytes);
      in += k.bytes.size();
      for (auto& x : s.net.TakeSent()) {
        EXPECT_TRUE(Same(x.to, forged));
        out += x.bytes.size();
      }
    }
    EXPECT_LE(out, in);
    s.Seconds(1);
  }
  // 200 moved clients in one second: 128 answers, and no LoopRequest is answered after them.
  std::vector<uint8_t> big = Packet(MV_UDP4_ACT_DataTunnel, 64);
  PutAddr(big, 4, A("192.0.2.1", 1));
  for (int i = 0; i < 200; ++i) s.Deliver(A("192.0.2.90", static_cast<uint16_t>(1000 + i)), big);
  EXPECT_EQ(s.Take(MV_UDP4_ACT_LoopReply).size(), 128u);
  s.Deliver(A("198.51.100.5", 999), Loop(A("10.0.0.5", 1)));
  EXPECT_TRUE(s.Take(MV_UDP4_ACT_LoopReply).empty());
}
