// The relay's wire: frames split and built, and the POST leg's cookie read strictly.
#include <gtest/gtest.h>

#include <string>

#include "tools/p2p_relay_wire.h"

namespace {

using brisca::RelayCookie;
using brisca::RelayFrame;

// The second frame carries no payload and measures 24 bytes, so a frame is a 24-byte header plus
// its payload: the first is 24 + 3 = 27. RelayNextFrame reports that size in used, and the caller
// cuts it off to reach the next frame.
TEST(RelayWire, FramesRoundTripAndAPartOneWaits) {
  MV_ADDR a{};
  a.ip[3] = 0x0B0200C0;
  a.port = 40001;
  a.port2 = 7;
  std::string bytes;
  brisca::RelayAppendFrame(bytes, 1, a, reinterpret_cast<const uint8_t*>("abc"), 3);
  brisca::RelayAppendFrame(bytes, 5, a, nullptr, 0);
  RelayFrame f;
  size_t used = 0;
  ASSERT_TRUE(brisca::RelayNextFrame(bytes, &f, &used));
  EXPECT_EQ(used, 27u);
  EXPECT_EQ(f.type, 1);
  EXPECT_EQ(f.payload, "abc");
  EXPECT_EQ(f.addr.ip[3], a.ip[3]);
  EXPECT_EQ(f.addr.port, 40001);
  EXPECT_EQ(f.addr.port2, 7);
  ASSERT_TRUE(brisca::RelayNextFrame(std::string_view(bytes).substr(used), &f, &used));
  EXPECT_EQ(used, 24u);
  EXPECT_EQ(f.type, 5);
  // 26 bytes hold the whole header but only two of the three payload bytes; 23 bytes stop inside
  // the header. Both must be refused until more arrives.
  EXPECT_FALSE(brisca::RelayNextFrame(std::string_view(bytes).substr(0, 26), &f, &used));
  EXPECT_FALSE(brisca::RelayNextFrame(std::string_view(bytes).substr(0, 23), &f, &used));
}

// The accepted rows fix the range at 32 bits: 4294967295 passes, while 4294967296 is refused and
// not wrapped to 0. A sign, a blank after the colon, trailing text or a missing half refuses the
// whole cookie.
TEST(RelayWire, CookieIsTwoWholeNumbers) {
  struct Case {
    const char* head;
    bool ok;
    uint32_t id, secret;
  } cases[] = {
      {"POST / HTTP/1.1\r\nmvRelay-Cookie:12/34\r\n\r\n", true, 12, 34},
      {"POST / HTTP/1.1\r\nmvRelay-Cookie:7/4294967295\r\n\r\n", true, 7, 4294967295u},
      {"POST / HTTP/1.1\r\nmvRelay-Cookie:7/4294967296\r\n\r\n", false, 0, 0},
      {"POST / HTTP/1.1\r\nmvRelay-Cookie:-1/34\r\n\r\n", false, 0, 0},
      {"POST / HTTP/1.1\r\nmvRelay-Cookie: 12/34\r\n\r\n", false, 0, 0},
      {"POST / HTTP/1.1\r\nmvRelay-Cookie:12/34x\r\n\r\n", false, 0, 0},
      {"POST / HTTP/1.1\r\nmvRelay-Cookie:12\r\n\r\n", false, 0, 0},
      {"POST / HTTP/1.1\r\n\r\n", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    uint32_t id = 0, secret = 0;
    EXPECT_EQ(RelayCookie(c.head, &id, &secret), c.ok);
    // The outputs are compared only for accepted cookies; what a refusal leaves in them is not
    // part of the contract.
    if (c.ok) {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(secret, c.secret);
    }
  }
}

}  // namespace
