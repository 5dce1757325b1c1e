// RTSP answers as servers send them, and the Authorization that answers their challenges.
#include "control/streams/RtspResponse.h"

#include <gtest/gtest.h>

#include "control/streams/RtspAuth.h"

namespace {

TEST(RtspResponse, ParseTable) {
  const std::string big(RtspResponse::kMaxBodyBytes + 1, 'x');
  struct Case {
    std::string text;
    RtspParseResult result;
    int status;
    std::string reason, body;
    size_t used;
  } cases[] = {
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 4\r\n\r\nv=0\nextra", RtspParseResult::kDone, 200, "OK", "v=0\n",
       51},
      {"RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n\r\n", RtspParseResult::kDone, 401, "Unauthorized", "", 38},
      {"RTSP/1.0 404\r\n\r\n", RtspParseResult::kDone, 404, "", "", 16},
      // Not all there yet: headers, then the body.
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n", RtspParseResult::kIncomplete, 0, "", "", 0},
      {"RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nv=0", RtspParseResult::kIncomplete, 0, "", "", 0},
      // Not RTSP, or beyond the caps.
      {"HTTP/1.1 200 OK\r\n\r\n", RtspParseResult::kBad, 0, "", "", 0},
      {"RTSP/1.0 abc OK\r\n\r\n", RtspParseResult::kBad, 0, "", "", 0},
      {"RTSP/1.0 20 OK\r\n\r\n", RtspParseResult::kBad, 0, "", "", 0},
      {"RTSP/1.0 200 OK\r\nno colon\r\n\r\n", RtspParseResult::kBad, 0, "", "", 0},
      {"RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", RtspParseResult::kBad, 0, "", "", 0},
      {"RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n", RtspParseResult::kBad, 0, "", "", 0},
      {"RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n", RtspParseResult::kBad, 0, "", "",
       0},
      {"RTSP/1.0 200 OK\r\nX: " + std::string(RtspResponse::kMaxHeaderBytes, 'h'), RtspParseResult::kBad, 0, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    RtspResponse r;
    size_t used = 0;
    ASSERT_EQ(ParseRtspResponse(c.text, &r, &used), c.result);
    if (c.result != RtspParseResult::kDone) continue;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(used, c.used);
  }
}

TEST(RtspResponse, HeadersByNameInOrder) {
  RtspResponse r;
  size_t used = 0;
  ASSERT_EQ(ParseRtspResponse("RTSP/1.0 401 Unauthorized\r\ncseq:  7 \r\nWWW-Authenticate: Basic realm=\"a\"\r\n"
                              "www-authenticate: Digest realm=\"b\", nonce=\"n\"\r\n\r\n",
                              &r, &used),
            RtspParseResult::kDone);
  EXPECT_EQ(r.Value("CSeq"), "7");
  EXPECT_EQ(r.Values("WWW-Authenticate"),
            (std::vector<std::string>{"Basic realm=\"a\"", "Digest realm=\"b\", nonce=\"n\""}));
  EXPECT_EQ(r.Value("Session"), "");
}

TEST(RtspAuth, DigestOfTheStandardsExample) {
  // RFC 2617, section 3.5.
  EXPECT_EQ(DigestResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET",
                           "/dir/index.html", "auth", "00000001", "0a4f113b"),
            "6629fae49393a05397450978507c4ef1");
}

TEST(RtspAuth, ChallengesTable) {
  const std::string uri = "rtsp://10.0.0.1/h264";
  const std::string plainDigest = DigestResponse("u", "cam", "p\"w", "abc", "DESCRIBE", uri, "", "", "");
  const std::string qopDigest = DigestResponse("u", "cam", "p\"w", "abc", "DESCRIBE", uri, "auth", "00000001", "c0ffee");
  struct Case {
    const char* name;
    std::vector<std::string> challenges;
    std::string header;
  } cases[] = {
      {"basic", {"Basic realm=\"cam\""}, "Basic dTpwInc="},
      {"digest without qop",
       {"Digest realm=\"cam\", nonce=\"abc\""},
       "Digest username=\"u\", realm=\"cam\", nonce=\"abc\", uri=\"" + uri + "\", response=\"" + plainDigest + "\""},
      {"digest with qop, opaque and algorithm, before basic",
       {"Basic realm=\"cam\"", "Digest realm=\"cam\",nonce=\"abc\",qop=\"auth,auth-int\",opaque=\"o\",algorithm=MD5"},
       "Digest username=\"u\", realm=\"cam\", nonce=\"abc\", uri=\"" + uri + "\", response=\"" + qopDigest +
           "\", algorithm=MD5, opaque=\"o\", qop=auth, nc=00000001, cnonce=\"c0ffee\""},
      {"digest of an unknown algorithm falls back to basic",
       {"Digest realm=\"cam\", nonce=\"abc\", algorithm=SHA-512", "Basic realm=\"cam\""},
       "Basic dTpwInc="},
      {"only auth-int", {"Digest realm=\"cam\", nonce=\"abc\", qop=\"auth-int\""}, ""},
      {"unknown scheme", {"Bearer realm=\"cam\""}, ""},
      {"none", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RtspAuthorization(c.challenges, "u", "p\"w", "DESCRIBE", uri, "c0ffee"), c.header);
  }
}

}  // namespace
