// Sinks fed with libavformat's packets from the real test camera.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "control/streams/RtspMediaSetup.h"
#include "control/util/OutputRingBuffer.h"
#include "tests/control/streams/loopback_describe.h"
#include "tests/support/test_camera.h"

namespace {

struct Pulled {
  std::vector<uint32_t> posts;
  MEDIA_CONFIG_BOTH both{};
  std::vector<std::vector<uint8_t>> video;
  std::vector<uint32_t> videoFlags;
  int audioFrames = 0;
};

// Pulls videoFrames video frames of url (on 127.0.0.1:port) through the sinks.
Pulled Pull(int port, const std::string& url, int videoFrames) {
  Pulled out;
  COutputRingBuffer videoRing(200), audioRing(200);
  videoRing.RegisterReader(1);
  audioRing.RegisterReader(1);
  std::atomic<uint32_t> videoTick{0}, audioTick{0};
  CRtspMediaSetup setup({{&videoRing, &videoTick}, {&audioRing, &audioTick}}, 1, "ipc[" + url + "]",
                        [&](uint32_t type, const void* block, uint32_t size) {
                          out.posts.push_back(type);
                          if (type == 17 && size == sizeof out.both) std::memcpy(&out.both, block, size);
                        });

  const RtspDescribeResult described = brisca::test::DescribeOnLoopback(port, url);
  EXPECT_TRUE(described.ok) << described.error;
  const std::string& sdp = described.sdp;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "rtsp_transport", "tcp", 0);
  av_dict_set(&opts, "initial_pause", "1", 0);
  av_dict_set(&opts, "timeout", "30000000", 0);  // per socket wait; a busy machine answers late
  AVFormatContext* ctx = nullptr;
  const int rc = avformat_open_input(&ctx, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return out;

  const auto media = ParseSdp(sdp);
  std::vector<std::string> kinds;
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    kinds.push_back(ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? "video" : "audio");
  const std::vector<int> match = MatchSdpMedia(media, kinds);
  setup.Begin();
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (match[i] >= 0) setup.AddSubsession(static_cast<int>(i), media[static_cast<size_t>(match[i])]);
  setup.Finish();
  EXPECT_EQ(av_read_play(ctx), 0);

  AVPacket* pkt = av_packet_alloc();
  std::vector<uint8_t> buf(4 << 20);
  for (int packets = 0; packets < 2000 && static_cast<int>(out.video.size()) < videoFrames; ++packets) {
    if (av_read_frame(ctx, pkt) < 0) break;
    const AVRational tb = ctx->streams[pkt->stream_index]->time_base;
    setup.Deliver(pkt->stream_index, pkt->data, static_cast<size_t>(pkt->size),
                  static_cast<double>(av_rescale_q(pkt->pts, tb, AVRational{1, 1000})));
    av_packet_unref(pkt);
    uint32_t flag = 0;
    double ts = 0;
    int32_t n;
    while ((n = videoRing.Read(1, buf.data(), static_cast<int32_t>(buf.size()), &flag, &ts)) > 0) {
      out.video.emplace_back(buf.begin(), buf.begin() + n);
      out.videoFlags.push_back(flag);
    }
    while (audioRing.Read(1, buf.data(), static_cast<int32_t>(buf.size()), &flag, &ts) > 0) ++out.audioFrames;
  }
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  return out;
}

bool StartsWith4ByteStartCode(const std::vector<uint8_t>& f) {
  return f.size() > 4 && f[0] == 0 && f[1] == 0 && f[2] == 0 && f[3] == 1;
}

TEST(RtspMediaSetupITest, AnnexBFramesWithKeyFlagsFromTheCamera) {
  brisca::test::TestCamera camera;
  struct Row {
    const char* mount;
    bool annexB;
  };
  for (const Row& r : {Row{"/h264", true}, Row{"/h265", true}, Row{"/mpeg4", false}}) {
    SCOPED_TRACE(r.mount);
    const Pulled p = Pull(camera.port(), camera.Url(r.mount), 60);
    EXPECT_EQ(p.posts, (std::vector<uint32_t>{0, 1, 17}));
    EXPECT_EQ(p.both.bVideo, 1);
    EXPECT_EQ(p.both.bAudio, 1);
    ASSERT_GE(p.video.size(), 60u);
    EXPECT_GT(p.audioFrames, 0);
    int keys = 0;
    for (size_t i = 0; i < p.video.size(); ++i) {
      if (r.annexB) {
        EXPECT_TRUE(StartsWith4ByteStartCode(p.video[i])) << i;
      } else {
        EXPECT_EQ(p.video[i][2], 1) << i;
      }
      keys += p.videoFlags[i] != 0;
    }
    // Key frames every 50 frames: at least one, most frames not.
    EXPECT_GE(keys, 1);
    EXPECT_LT(keys, static_cast<int>(p.video.size()) / 2);
  }
}

}  // namespace
