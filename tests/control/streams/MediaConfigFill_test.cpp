#include "control/streams/MediaConfigFill.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

SdpMedium Medium(const char* sdp) {
  const auto media = ParseSdp(sdp);
  EXPECT_EQ(media.size(), 1u);
  return media.empty() ? SdpMedium{} : media[0];
}

TEST(MediaConfigFillTest, AudioBlockRules) {
  struct Row {
    const char* name;
    const char* sdp;
    uint32_t rate, bits, channels, sampleSize, bitRate;
  };
  const Row rows[] = {
      {"PCMU", "m=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n", 8000, 16, 1, 8, 64000},
      {"AAC 1210", "m=audio 0 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC/44100/2\na=fmtp:97 config=1210\n", 44100, 16, 2, 8,
       88200},
      // The channel configuration gives the channels: 1208 is mono, whatever the rtpmap says.
      {"AAC 1208 mono", "m=audio 0 RTP/AVP 97\na=rtpmap:97 mpeg4-generic/44100/1\na=fmtp:97 config=1208\n", 44100, 16, 1, 8,
       88200},
      {"AAC 7.1", "m=audio 0 RTP/AVP 97\na=fmtp:97 config=1238\n", 44100, 16, 8, 8, 88200},
      {"AAC channels 0", "m=audio 0 RTP/AVP 97\na=fmtp:97 config=1200\n", 44100, 16, 2, 8, 88200},
      {"AAC explicit rate", "m=audio 0 RTP/AVP 97\na=fmtp:97 config=1780000008\n", 0, 16, 1, 8, 0},
      {"AAC from configuration", "m=audio 0 RTP/AVP 97\na=fmtp:97 config=;configuration=1188\n", 48000, 16, 1, 8, 96000},
      {"AAC index 13", "m=audio 0 RTP/AVP 97\na=fmtp:97 config=1690\n", 0, 16, 2, 8, 0},
      {"config not hex", "m=audio 0 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC\na=fmtp:97 config=12zz\n", 16000, 16, 2, 16,
       16000},
      {"config one byte", "m=audio 0 RTP/AVP 97\na=fmtp:97 config=12\n", 16000, 16, 2, 16, 16000},
      {"odd hex", "m=audio 0 RTP/AVP 97\na=fmtp:97 config=121\n", 16000, 16, 2, 16, 16000},
      // Without a readable configuration the rtpmap's rate and channels are reported.
      {"PCMA", "m=audio 0 RTP/AVP 8\n", 8000, 16, 1, 8, 64000},
      {"L16 stereo", "m=audio 0 RTP/AVP 96\na=rtpmap:96 L16/44100/2\n", 44100, 16, 2, 8, 1411200},
      {"AAC bad config with rtpmap", "m=audio 0 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC/32000/1\na=fmtp:97 config=zz\n",
       32000, 16, 1, 8, 512000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MEDIA_CONFIG_AUDIO a;
    std::memset(&a, 0xAA, sizeof a);
    FillAudioConfig(Medium(r.sdp), "ipc[t]", &a);
    EXPECT_EQ(a.nSampleRate, r.rate);
    EXPECT_EQ(a.nBitsPerSample, r.bits);
    EXPECT_EQ(a.nChannels, r.channels);
    EXPECT_EQ(a.nSampleSize, r.sampleSize);
    EXPECT_EQ(a.nBitRate, r.bitRate);
    EXPECT_EQ(a.szCodecName[255], 0);
  }
}

TEST(MediaConfigFillTest, VideoConfigFromSdpParameterSets) {
  MEDIA_CONFIG_VIDEO v;
  FillVideoConfig(Medium("m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n"
                         "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAH9oB,aM48gA==\n"),
                  "ipc[t]", &v);
  const uint8_t want[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  ASSERT_EQ(v.nConfigLen, sizeof want);
  EXPECT_EQ(std::memcmp(v.byConfig, want, sizeof want), 0);
  // H.265 sets come as VPS, SPS, PPS; a config= text stays first.
  FillVideoConfig(Medium("m=video 0 RTP/AVP 96\na=rtpmap:96 H265/90000\n"
                         "a=fmtp:96 sprop-pps=RAHBcg==;sprop-sps=QgEBAQ==;sprop-vps=QAEMAQ==\n"),
                  "ipc[t]", &v);
  const uint8_t want5[] = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01,
                           0, 0, 0, 1, 0x44, 0x01, 0xC1, 0x72};
  ASSERT_EQ(v.nConfigLen, sizeof want5);
  EXPECT_EQ(std::memcmp(v.byConfig, want5, sizeof want5), 0);
  FillVideoConfig(Medium("m=video 0 RTP/AVP 96\na=fmtp:96 config=0102;sprop-parameter-sets=Z0LAH9oB\n"), "ipc[t]",
                  &v);
  EXPECT_EQ(v.nConfigLen, 2u);
}

TEST(MediaConfigFillTest, VideoBlockFromSdp) {
  MEDIA_CONFIG_VIDEO v;
  std::memset(&v, 0xAA, sizeof v);
  FillVideoConfig(Medium("m=video 0 RTP/AVP 96\na=rtpmap:96 MP4V-ES/90000\na=x-dimensions:640,480\na=framerate:25\n"
                         "a=fmtp:96 profile-level-id=1;config=000001B0F5\n"),
                  "ipc[t]", &v);
  EXPECT_STREQ(v.szCodecName, "MP4V-ES");
  EXPECT_EQ(v.szCodecName[8], 0);
  EXPECT_EQ(v.nWidth, 640u);
  EXPECT_EQ(v.nHeight, 480u);
  EXPECT_EQ(v.nReserved, 0u);
  EXPECT_EQ(v.nFrameRate, 25u);
  EXPECT_EQ(v.nBitRate, 0u);
  ASSERT_EQ(v.nConfigLen, 5u);
  EXPECT_EQ(0, std::memcmp(v.byConfig, "\x00\x00\x01\xB0\xF5", 5));
  EXPECT_EQ(v.byConfig[5], 0);

  const char* noConfig[] = {
      "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n",                       // no text at all
      "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 config=0g\n",  // not hexadecimal
  };
  for (const char* sdp : noConfig) {
    FillVideoConfig(Medium(sdp), "ipc[t]", &v);
    EXPECT_STREQ(v.szCodecName, "H264");
    EXPECT_EQ(v.nConfigLen, 0u);
    EXPECT_EQ(v.byConfig[0], 0);
  }
}

TEST(MediaConfigFillTest, LongCodecNameAndConfigurationAreCutToTheirFields) {
  const std::string name(300, 'N');
  const std::string hex(2 * 300, 'a');
  const std::string sdp = "m=video 0 RTP/AVP 96\na=rtpmap:96 " + name + "/90000\na=fmtp:96 config=" + hex + "\n";
  MEDIA_CONFIG_VIDEO v;
  FillVideoConfig(Medium(sdp.c_str()), "ipc[t]", &v);
  EXPECT_EQ(std::string(v.szCodecName), std::string(255, 'N'));
  EXPECT_EQ(v.nConfigLen, 256u);
  EXPECT_EQ(v.byConfig[255], 0xAA);

  MEDIA_CONFIG_AUDIO a;
  FillAudioConfig(Medium(("m=audio 0 RTP/AVP 96\na=rtpmap:96 " + name + "/8000\n").c_str()), "ipc[t]", &a);
  EXPECT_EQ(std::string(a.szCodecName), std::string(255, 'N'));
}

TEST(MediaConfigFillTest, BothBlockLabel) {
  MEDIA_CONFIG_BOTH b;
  std::memset(&b, 0xAA, sizeof b);
  ResetBothConfig(&b);
  EXPECT_STREQ(b.szLabel, "VarnelH264");
  EXPECT_EQ(b.szLabel[31], 0);
  EXPECT_EQ(b.bVideo, 0);
  EXPECT_EQ(b.bAudio, 0);
  EXPECT_EQ(b.audio.nBitRate, 0u);
}

}  // namespace
