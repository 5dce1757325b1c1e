/*
 * Checks how addresses are classified, ordered, parsed and written as text, mostly through tables
 * of cases. Addr and V4 build the inputs: IP words are held in network byte order and ports in
 * host order, and an IPv4 address occupies ip[3] with the other words zero. ToStr serves both the
 * round-trip checks and the failure messages. Parsed results are compared byte for byte with
 * memory that was filled with 0xAB first, so a field the parser leaves unwritten shows up.
 */
#include "p2p/transport/mv_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

MV_ADDR Addr(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint16_t port = 0, uint16_t port2 = 0) {
  return MV_ADDR{{htonl(w0), htonl(w1), htonl(w2), htonl(w3)}, port, port2};
}

MV_ADDR V4(const char* dotted, uint16_t port = 0, uint16_t port2 = 0) {
  MV_ADDR a{};
  // inet_pton stores network byte order, the same as Addr's htonl, so addresses from both helpers
  // can be compared with memcmp.
  inet_pton(AF_INET, dotted, &a.ip[3]);
  a.port = port;
  a.port2 = port2;
  return a;
}

std::string ToStr(const MV_ADDR& a) {
  // The longest text is four 8-digit words, two 5-digit ports and five colons: 32 + 10 + 5 = 47
  // characters plus the NUL.
  char buf[64];
  EXPECT_EQ(mvAddrToStr(&a, buf, sizeof buf), 1u);
  return buf;
}

TEST(MvAddrTest, Kind) {
  struct Case {
    MV_ADDR addr;
    uint32_t kind;
  };
  const Case cases[] = {
      {Addr(0, 0, 0, 0), MV_ADDR_NONE},
      {V4("0.0.0.0", 80), MV_ADDR_NONE},
      {Addr(0, 0, 0, 1), MV_ADDR_IPV6},  // ::1
      {V4("192.168.1.1"), MV_ADDR_IPV4},
      {V4("0.1.2.3"), MV_ADDR_IPV4},
      {Addr(0x20010db8, 0, 0, 0), MV_ADDR_NONE},
      {Addr(0x20010db8, 0, 0, 0x12345678), MV_ADDR_IPV6},
  };
  for (const Case& c : cases) EXPECT_EQ(mvAddrType(&c.addr), c.kind) << ToStr(c.addr);
}

TEST(MvAddrTest, CompareOrdersLastWordFirstThenPort) {
  struct Case {
    MV_ADDR a;
    MV_ADDR b;
    int32_t result;
  };
  const Case cases[] = {
      {V4("10.0.0.1", 80), V4("10.0.0.1", 80), 0},
      {V4("10.0.0.1", 80), V4("10.0.0.2", 1), -1},
      {V4("1.0.0.0"), V4("0.0.0.2"), 1},  // unsigned host-order words
      {V4("255.0.0.0"), V4("1.0.0.0"), 1},
      {Addr(0, 0, 5, 1), Addr(9, 0, 4, 1), 1},  // ip[2] before ip[0]
      {V4("10.0.0.1", 80), V4("10.0.0.1", 81), -1},
      {Addr(0, 0, 0, 1, 80, 1), Addr(0, 0, 0, 1, 80, 2), 0},  // second value ignored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mvAddrCompare(&c.a, &c.b), c.result) << ToStr(c.a) << " vs " << ToStr(c.b);
    // Swapping the operands must flip the sign, or the result could not be used as a sort order.
    EXPECT_EQ(mvAddrCompare(&c.b, &c.a), -c.result);
  }
}

TEST(MvAddrTest, TextRoundTrip) {
  struct Case {
    MV_ADDR addr;
    const char* text;
  };
  const Case cases[] = {
      {V4("16.0.0.1", 80), "0:0:0:10000001:80:0"},  // would read as a dotted number
      {V4("192.168.0.1", 8000, 3), "0:0:0:c0a80001:8000:3"},
      {Addr(0x20010db8, 0, 0, 0x12345678, 443, 7), "20010db8:0:0:12345678:443:7"},
      {Addr(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 65535, 65535),
       "ffffffff:ffffffff:ffffffff:ffffffff:65535:65535"},
      {Addr(0, 0, 0, 0), "0:0:0:0:0:0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToStr(c.addr), c.text);
    MV_ADDR back;
    std::memset(&back, 0xAB, sizeof back);
    ASSERT_EQ(mvStrToAddr(c.text, &back), 1u) << c.text;
    EXPECT_EQ(std::memcmp(&back, &c.addr, sizeof back), 0) << c.text;
  }
}

TEST(MvAddrTest, ReadText) {
  struct Case {
    const char* text;
    uint32_t ok;
    MV_ADDR addr;
  };
  const std::string longField(64, 'f');
  const std::string longerText = "0:0:0:" + longField + ":80:0";
  const std::string field63 = "0:0:0:" + std::string(63, '0') + "1:80:0";  // 64 chars with the 1
  const std::string field63ok = "0:0:0:" + std::string(62, '0') + "1:80:0";
  // Six fields are required and later ones are ignored: "::::" has five empty fields and fails,
  // ":::::" has six that each read as zero. A field may hold 63 characters but not 64.
  const Case cases[] = {
      {"0:0:0:192.168.1.1:80:0", 1, V4("192.168.1.1", 80)},
      {"0:0:0:c0a80101:80:0:ignored", 1, V4("192.168.1.1", 80)},
      {"0:0:0:1:80", 0, {}},          // five fields
      {"0:0:0:1.2.3:80:0", 0, {}},    // dotted, but not a strict address
      {"0:0:0:1.2.3.4.5:80:0", 0, {}},
      {"0:0:0:1.2.3.256:80:0", 0, {}},
      {longerText.c_str(), 0, {}},
      {field63.c_str(), 0, {}},
      {field63ok.c_str(), 1, Addr(0, 0, 0, 1, 80)},
      {"::::", 0, {}},
      {":::::", 1, Addr(0, 0, 0, 0)},
      {"123456789:0:0:1:80:0", 1, Addr(0xFFFFFFFF, 0, 0, 1, 80)},  // clamps like a 32-bit strtoul
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    MV_ADDR got;
    std::memset(&got, 0xAB, sizeof got);
    EXPECT_EQ(mvStrToAddr(c.text, &got), c.ok) << c.text;
    // This covers refused text too: those rows expect {}, so a failed parse must replace the 0xAB
    // fill with zeros.
    EXPECT_EQ(std::memcmp(&got, &c.addr, sizeof got), 0) << c.text;
  }
  MV_ADDR a;
  EXPECT_EQ(mvStrToAddr(nullptr, &a), 0u);
  EXPECT_EQ(mvStrToAddr("0:0:0:0:0:0", nullptr), 0u);
}

TEST(MvAddrTest, BoundedWriters) {
  const MV_ADDR a = V4("10.0.0.1", 8000);
  char buf[64];
  ASSERT_EQ(mvAddrToDisplay(&a, buf, sizeof buf), 1u);
  EXPECT_STREQ(buf, "10.0.0.1:8000");
  EXPECT_EQ(mvAddrToDisplay(&a, buf, 14), 1u);  // 13 characters and the NUL
  EXPECT_EQ(mvAddrToDisplay(&a, buf, 13), 0u);

  const MV_ADDR v6 = Addr(0x20010db8, 0, 0, 0x12345678, 443);
  ASSERT_EQ(mvAddrToDisplay(&v6, buf, sizeof buf), 1u);
  // Each 32-bit word becomes two 16-bit groups without leading zeros, 0x12345678 giving 1234:5678,
  // and runs of zero groups are not shortened to "::".
  EXPECT_STREQ(buf, "[2001:db8:0:0:0:0:1234:5678]:443");

  const MV_ADDR none = Addr(0, 0, 0, 0, 5, 6);
  ASSERT_EQ(mvAddrToDisplay(&none, buf, sizeof buf), 1u);
  // An address of kind NONE is displayed in the six-field form that mvAddrToStr writes.
  EXPECT_STREQ(buf, "0:0:0:0:5:6");

  const std::string text = "0:0:0:a000001:8000:0";
  EXPECT_EQ(mvAddrToStr(&a, buf, static_cast<int32_t>(text.size() + 1)), 1u);
  EXPECT_EQ(buf, text);
  // The text has 20 characters, so 21 bytes succeed and 20 fail for lack of room for the NUL.
  EXPECT_EQ(mvAddrToStr(&a, buf, static_cast<int32_t>(text.size())), 0u);
  EXPECT_EQ(mvAddrToStr(&a, buf, 0), 0u);
  EXPECT_EQ(mvAddrToStr(&a, buf, -5), 0u);
  EXPECT_EQ(mvAddrToStr(nullptr, buf, 64), 0u);
  EXPECT_EQ(mvAddrToDisplay(&a, nullptr, 64), 0u);
}

}  // namespace
