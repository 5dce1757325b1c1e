// Relay header layout, datagram classification and address-text resolution.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "p2p/transport/mv_relay_header.h"
#include "p2p/transport/mv_sock_lib.h"

namespace {

// Checks the relay header writer and reader, the datagram classifier, the address text resolver
// and the start words of the socket library against literal expectations. V4 builds the addresses,
// with the IPv4 address in network order in the last ip word and the port in host order. Packet
// and Relayed build classifier input, Relayed by letting the real header writer fill the 24 bytes
// in front of an inner packet, so a writer error can surface in the classifier table too.
MV_ADDR V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  MV_ADDR x{};
  x.ip[3] = htonl((uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d);
  x.port = port;
  return x;
}

TEST(RelayHeader, WireBytesAndRoundTrip) {
  MV_ADDR a = V4(10, 1, 2, 3, 0x1234);
  a.port2 = 0xABCD;
  uint8_t wire[24];
  // The filler makes a byte that the writer leaves untouched differ from the zeros expected at
  // offsets 0 and 2 to 15.
  std::memset(wire, 0xEE, sizeof(wire));
  mvRelayHeaderWrite(wire, &a);
  // The IPv4 word lands at offsets 16 to 19, and both ports follow high byte first: 0x1234 becomes
  // 0x12, 0x34 and port2 0xABCD becomes 0xAB, 0xCD.
  const uint8_t expect[24] = {0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3, 0x12, 0x34, 0xAB, 0xCD};
  EXPECT_EQ(0, std::memcmp(wire, expect, sizeof(wire)));
  MV_ADDR back{};
  mvRelayHeaderRead(wire, &back);
  EXPECT_EQ(0, std::memcmp(&a, &back, sizeof(a)));
}

std::vector<uint8_t> Packet(uint8_t action, size_t len) {
  std::vector<uint8_t> p(len, 0);
  // The action is byte 1, so lengths 0 and 1 have no room for it.
  if (len > 1) p[1] = action;
  return p;
}

std::vector<uint8_t> Relayed(uint8_t innerAction, size_t innerLen, const MV_ADDR& who) {
  std::vector<uint8_t> p(24);
  mvRelayHeaderWrite(p.data(), &who);
  const auto inner = Packet(innerAction, innerLen);
  p.insert(p.end(), inner.begin(), inner.end());
  return p;
}

TEST(DatagramClassify, Table) {
  const MV_ADDR src = V4(127, 0, 0, 1, 4000);
  const MV_ADDR named = V4(192, 168, 7, 9, 5000);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    MvDatagramKind kind;
    uint32_t offset;
    bool relayed;
  };
  // Size limits apply to the inner packet, not the whole datagram: the relayed control with 83
  // inner bytes is 107 bytes long and still dropped, while 84 inner bytes pass with offset 24.
  const Case cases[] = {
      {"empty", {}, MvDatagramKind::Drop, 0, false},
      {"3 bytes", {0, 5, 0}, MvDatagramKind::Drop, 0, false},
      {"4-byte session", Packet(5, 4), MvDatagramKind::Session, 0, false},
      {"driver action 128", Packet(128, 40), MvDatagramKind::Driver, 0, false},
      {"driver action 255", Packet(255, 4), MvDatagramKind::Driver, 0, false},
      {"control 83 bytes", Packet(72, 83), MvDatagramKind::Drop, 0, false},
      {"control 84 bytes", Packet(72, 84), MvDatagramKind::Control, 0, false},
      {"bare relay header", Packet(64, 24), MvDatagramKind::Drop, 0, false},
      {"relay with 3 inner bytes", Relayed(5, 3, named), MvDatagramKind::Drop, 0, false},
      {"relay with 4 inner bytes", Relayed(5, 4, named), MvDatagramKind::Session, 24, true},
      {"relay of a driver packet", Relayed(130, 40, named), MvDatagramKind::Drop, 0, false},
      {"relay in a relay", Relayed(64, 60, named), MvDatagramKind::Drop, 0, false},
      {"relayed control 83", Relayed(66, 83, named), MvDatagramKind::Drop, 0, false},
      {"relayed control 84", Relayed(66, 84, named), MvDatagramKind::Control, 24, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MV_DATAGRAM_INFO info =
        mvDatagramClassify(c.bytes.empty() ? nullptr : c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &src);
    EXPECT_EQ(c.kind, info.kind);
    // Drop and Driver rows pin the kind alone. For the other two the sender is the address in the
    // relay header when relayed, and the datagram's source otherwise.
    if (c.kind == MvDatagramKind::Session || c.kind == MvDatagramKind::Control) {
      EXPECT_EQ(c.offset, info.offset);
      EXPECT_EQ(c.bytes.size() - c.offset, info.length);
      EXPECT_EQ(c.relayed ? 1u : 0u, info.relayed);
      const MV_ADDR& who = c.relayed ? named : src;
      EXPECT_EQ(0, std::memcmp(&who, &info.sender, sizeof(who)));
    }
  }
}

TEST(DomainToAddr, Table) {
  struct Case {
    const char* text;
    uint32_t kind;
    uint32_t ok;
    MV_ADDR addr;
    uint32_t isName;
  };
  MV_ADDR v6loop{};
  v6loop.ip[3] = htonl(1);
  v6loop.port = 80;
  const Case cases[] = {
      {"0:0:0:7f000001:80:0", 2, 1, V4(127, 0, 0, 1, 80), 0},  // engine form: no lookup
      {"127.0.0.1:8000", 0, 1, V4(127, 0, 0, 1, 8000), 0},
      {"1.2.3.4", 2, 1, V4(1, 2, 3, 4, 0), 0},
      {"localhost:8000", 0, 1, V4(127, 0, 0, 1, 8000), 1},
      {"[::1]:80", 1, 1, v6loop, 0},
      {"::1:80", 1, 1, v6loop, 0},
      {"no-such-host.invalid:80", 2, 0, MV_ADDR{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MV_ADDR out{};
    out.port = 9;
    uint32_t isName = 7;
    EXPECT_EQ(c.ok, mvDomainToAddr(c.text, c.kind, &out, &isName));
    if (c.ok == 0) continue;
    EXPECT_EQ(0, std::memcmp(c.addr.ip, out.ip, sizeof(out.ip)));
    EXPECT_EQ(c.addr.port, out.port);
    EXPECT_EQ(c.isName, isName);
  }
  // Two dots: not a dotted literal.
  MV_ADDR out{};
  uint32_t isName = 0;
  // Whether "1.2.3" resolves is up to the system's resolver, so failure is accepted, but a success
  // must report that a name was looked up.
  if (mvDomainToAddr("1.2.3", 0, &out, &isName) != 0) {
    EXPECT_EQ(1u, isName);
  }
  // Host of 128 characters, port of 16: refused before any lookup.
  EXPECT_EQ(0u, mvDomainToAddr((std::string(128, 'a') + ":80").c_str(), 2, &out, nullptr));
  // The table above resolves localhost with a short port, so here it is the port text that is
  // refused.
  EXPECT_EQ(0u, mvDomainToAddr(("localhost:" + std::string(16, '1')).c_str(), 2, &out, nullptr));
}

TEST(SockLib, StartKeepsWordsAndAlwaysSucceeds) {
  const uint32_t words[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(1u, mvSockLibStart(words));
  EXPECT_EQ(1u, mvSockLibStart(words));
  uint32_t got[5];
  mvSockLibParams(got);
  EXPECT_EQ(0, std::memcmp(words, got, sizeof(got)));
  // Starting with null must clear the words kept from the earlier calls; the OR below is zero only
  // if both the first and last are.
  EXPECT_EQ(1u, mvSockLibStart(nullptr));
  mvSockLibParams(got);
  EXPECT_EQ(0u, got[0] | got[4]);
}

}  // namespace
