// The RTSP client's back-off, URL and presentation-time rules.
#include <gtest/gtest.h>

#include "control/streams/RtspBackoff.h"
#include "control/streams/RtspPresentationClock.h"
#include "control/streams/RtspUrl.h"

namespace {

TEST(RtspBackoff, GrowsToTheCeilingAndSettlesAfterProbeFailures) {
  CRtspBackoff b;
  EXPECT_EQ(b.Value(), 500u);
  b.Grow(0);
  EXPECT_EQ(b.Value(), 1000u);
  CRtspBackoff high;
  high.Grow(32767);  // 32767 % 500 = 267
  EXPECT_EQ(high.Value(), 1267u);
  CRtspBackoff top;
  top.Grow(499);
  EXPECT_EQ(top.Value(), 1499u);

  // Every probe fails: the value at the top of an attempt reaches 10000, the wait 10500.
  CRtspBackoff f;
  uint32_t last = 0;
  for (int i = 0; i < 40; ++i) {
    f.Grow(static_cast<uint32_t>(i * 7919));
    EXPECT_GE(f.Value(), last);  // never falls back
    last = f.Value();
    f.OnProbeFailed();
  }
  f.Grow(0);
  EXPECT_EQ(f.Value(), 10000u);
  f.OnProbeFailed();
  EXPECT_EQ(f.Value(), 10500u);

  // Without probe failures it may go past 10000 by up to 998 once, then stays at 10000.
  CRtspBackoff c;
  uint32_t peak = 0;
  for (int i = 0; i < 30; ++i) {
    c.Grow(499);
    peak = std::max(peak, c.Value());
  }
  EXPECT_LE(peak, 10998u);
  EXPECT_EQ(c.Value(), 10000u);
}

TEST(RtspUrl, CredentialsArePercentEncodedIntoTheUserPart) {
  using brisca::rtsp::UrlWithCredentials;
  EXPECT_EQ(UrlWithCredentials("rtsp://10.0.0.1:8554/live", "admin", "p@ss:w%rd/x"),
            "rtsp://admin:p%40ss%3Aw%25rd%2Fx@10.0.0.1:8554/live");
  EXPECT_EQ(UrlWithCredentials("rtsp://old:pw@cam/a", "new", ""), "rtsp://new:@cam/a");
  // The user part ends at the last '@': one that the splitter gives back is replaced whole.
  EXPECT_EQ(UrlWithCredentials("rtsp://old:Sl4sh/At@x@cam/a", "u", "p"), "rtsp://u:p@cam/a");
  EXPECT_EQ(UrlWithCredentials("rtsp://cam/a", "", ""), "rtsp://cam/a");
  EXPECT_EQ(brisca::rtsp::PercentEncode("a-b.c_d~e f"), "a-b.c_d~e%20f");
}

TEST(RtspUrl, ProbeHostAndPort) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"rtsp://10.0.0.1/live", true, "10.0.0.1", 554},
      {"rtsp://10.0.0.1:8554/live", true, "10.0.0.1", 8554},
      {"rtsp://cam\\live", true, "cam", 554},
      {"rtsp://cam:99", false, "", 554},
      {"rtsp://admin@cam:8000/x", true, "cam", 8000},  // a user part left in the URL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string host;
    uint16_t port = 554;
    EXPECT_EQ(brisca::rtsp::ProbeHostPort(c.url, &host, &port), c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
    }
    EXPECT_EQ(port, c.port);
  }
  // A port found once stays for URLs without one.
  std::string host;
  uint16_t port = 8000;
  ASSERT_TRUE(brisca::rtsp::ProbeHostPort("rtsp://cam/x", &host, &port));
  EXPECT_EQ(port, 8000);
}

TEST(RtspPresentationClock, WallClockThenSenderTimeAndFallbacks) {
  constexpr int64_t kNone = CRtspPresentationClock::kNoValue;
  CRtspPresentationClock c;
  EXPECT_EQ(c.Stamp(0, kNone, kNone, kNone, 5000), 5000.0);  // nothing yet: the first packet's wall clock
  EXPECT_EQ(c.Stamp(0, 40, kNone, kNone, 9999), 5040.0);     // wall clock of the first packet + pts
  EXPECT_EQ(c.Stamp(1, kNone, 20, kNone, 9999), 5020.0);     // dts when there is no pts
  EXPECT_EQ(c.Stamp(0, kNone, kNone, kNone, 9999), 5040.0);  // the stream's previous time
  EXPECT_EQ(c.Stamp(0, 80, kNone, 100000, 9999), 100080.0);  // the sender's real time once known
}

}  // namespace
