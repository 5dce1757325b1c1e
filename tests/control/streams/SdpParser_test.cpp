#include "control/streams/SdpParser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char kCameraSdp[] =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=Session\r\n"
    "a=framerate:99\r\n"  // session level: belongs to no medium
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=x-dimensions:1280,720\r\n"
    "a=framerate:25\r\n"
    "a=fmtp:96 packetization-mode=1; Sprop-Parameter-Sets=Z0LAH9oBQBbsBagICAoAAAMAAgAAAwBlHjBlQA==,aM48gA==;"
    "profile-level-id=42c01f\r\n"
    "a=control:stream=0\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
    "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1210;sizelength=13\r\n"
    "a=control:stream=1\r\n"
    "m=application 0 RTP/AVP 107\r\n"
    "a=rtpmap:107 vnd.onvif.metadata/90000\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "m=video 0 RTP/AVP 26\n"
    "a=cliprect:0,0,480,640\n"
    "a=x-framerate:29.97\n";

TEST(SdpParserTest, CameraDescription) {
  const auto media = ParseSdp(kCameraSdp);
  ASSERT_EQ(media.size(), 5u);

  const SdpMedium& v = media[0];
  EXPECT_EQ(v.medium, "video");
  EXPECT_EQ(v.payloadType, 96);
  EXPECT_EQ(v.codecName, "H264");
  EXPECT_EQ(v.clockRate, 90000u);
  EXPECT_EQ(v.channels, 0u);
  EXPECT_EQ(v.width, 1280u);
  EXPECT_EQ(v.height, 720u);
  EXPECT_EQ(v.frameRate, 25u);
  EXPECT_EQ(v.control, "stream=0");
  EXPECT_EQ(v.Fmtp("packetization-mode"), "1");
  EXPECT_EQ(v.Fmtp("sprop-parameter-sets"), "Z0LAH9oBQBbsBagICAoAAAMAAgAAAwBlHjBlQA==,aM48gA==");
  EXPECT_EQ(v.Fmtp("config"), "");
  const auto sets = SdpParameterSets(v);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0][0], 0x67);
  EXPECT_EQ(sets[0].size(), 28u);
  EXPECT_EQ(sets[1], (std::vector<uint8_t>{0x68, 0xCE, 0x3C, 0x80}));

  const SdpMedium& a = media[1];
  EXPECT_EQ(a.medium, "audio");
  EXPECT_EQ(a.codecName, "MPEG4-GENERIC");
  EXPECT_EQ(a.clockRate, 44100u);
  EXPECT_EQ(a.channels, 2u);
  EXPECT_EQ(a.Fmtp("config"), "1210");
  EXPECT_EQ(a.frameRate, 0u);

  EXPECT_EQ(media[2].medium, "application");
  EXPECT_EQ(media[2].codecName, "vnd.onvif.metadata");

  // Static payload types need no rtpmap.
  EXPECT_EQ(media[3].codecName, "PCMU");
  EXPECT_EQ(media[3].clockRate, 8000u);
  EXPECT_EQ(media[3].channels, 1u);

  EXPECT_EQ(media[4].codecName, "JPEG");
  EXPECT_EQ(media[4].width, 640u);
  EXPECT_EQ(media[4].height, 480u);
  EXPECT_EQ(media[4].frameRate, 29u);
}

TEST(SdpParserTest, AttributeEdgeCases) {
  struct Row {
    const char* name;
    const char* sdp;
    const char* codec;
    uint32_t rate, channels, width, height, fps;
  };
  const Row rows[] = {
      {"rtpmap of another format", "m=video 0 RTP/AVP 96 97\na=rtpmap:97 H265/90000\n", "", 0, 0, 0, 0, 0},
      {"rtpmap without rate", "m=audio 0 RTP/AVP 98\na=rtpmap:98 L16\n", "L16", 0, 1, 0, 0, 0},
      {"rtpmap overrides static", "m=audio 0 RTP/AVP 10\na=rtpmap:10 L16/22050\n", "L16", 22050, 1, 0, 0, 0},
      {"bad dimensions", "m=video 0 RTP/AVP 96\na=x-dimensions:-5,abc\na=framerate:x\n", "", 0, 0, 0, 0, 0},
      {"huge dimensions", "m=video 0 RTP/AVP 96\na=x-dimensions:70000,10\n", "", 0, 0, 0, 0, 0},
      {"inverted cliprect", "m=video 0 RTP/AVP 96\na=cliprect:480,640,0,0\n", "", 0, 0, 0, 0, 0},
      {"later line wins", "m=video 0 RTP/AVP 96\na=x-dimensions:320,240\na=cliprect:0,0,576,704\n", "", 0, 0, 704, 576,
       0},
      {"spaces", "m=video 0 RTP/AVP 96\na=x-dimensions: 352 , 288 \na=framerate: 15\n", "", 0, 0, 352, 288, 15},
      {"number overflow", "m=audio 0 RTP/AVP 96\na=rtpmap:96 X/99999999999\n", "X", 0, 1, 0, 0, 0},
      {"format not a number", "m=video 0 RTP/AVP abc\na=rtpmap:96 H264/90000\n", "", 0, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto media = ParseSdp(r.sdp);
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0].codecName, r.codec);
    EXPECT_EQ(media[0].clockRate, r.rate);
    EXPECT_EQ(media[0].channels, r.channels);
    EXPECT_EQ(media[0].width, r.width);
    EXPECT_EQ(media[0].height, r.height);
    EXPECT_EQ(media[0].frameRate, r.fps);
  }
  EXPECT_TRUE(ParseSdp("").empty());
  EXPECT_TRUE(ParseSdp("garbage\nm\n=\na=rtpmap:96 H264/90000\n").empty());
}

TEST(SdpParserTest, H265ParameterSetsInOrderAndBadBase64LeftOut) {
  const auto media = ParseSdp(
      "m=video 0 RTP/AVP 96\n"
      "a=fmtp:96 sprop-pps=RAHAcDBgMSA=;sprop-sps=***;sprop-vps=QAEMAf//BAgAAAMAmAgAAAMAAFq6AkA=\n");
  ASSERT_EQ(media.size(), 1u);
  const auto sets = SdpParameterSets(media[0]);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0][0], 0x40);  // VPS
  EXPECT_EQ(sets[1][0], 0x44);  // PPS
}

TEST(SdpParserTest, MediaMatchOpenedStreams) {
  const auto media = ParseSdp(kCameraSdp);  // video, audio, application, audio, video
  EXPECT_EQ(MatchSdpMedia(media, {"video", "audio", "application", "audio", "video"}),
            (std::vector<int>{0, 1, 2, 3, 4}));
  // Only video opened (allowed_media_types=video).
  EXPECT_EQ(MatchSdpMedia(media, {"video", "video"}), (std::vector<int>{0, 4}));
  // No stream for the application m-line.
  EXPECT_EQ(MatchSdpMedia(media, {"video", "audio", "audio"}), (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(MatchSdpMedia(media, {"text"}), (std::vector<int>{-1}));
}

}  // namespace
