#include "control/streams/RtspMediaSetup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "control/util/OutputRingBuffer.h"

namespace {

const char kVideoAudioSdp[] =
    "v=0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=x-dimensions:1280,720\r\n"
    "a=framerate:25\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAH9oBQBbsBagICAoAAAMAAgAAAwBlHjBlQA==,aM48gA==\r\n"
    "m=application 0 RTP/AVP 107\r\n"
    "a=rtpmap:107 vnd.onvif.metadata/90000\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
    "a=fmtp:97 config=1210\r\n";

struct Post {
  uint32_t type;
  std::vector<uint8_t> block;
};

class SetupFixture : public ::testing::Test {
 protected:
  SetupFixture()
      : setup_({{&videoRing_, &videoTick_}, {&audioRing_, &audioTick_}}, 0x1234, "ipc[rtsp://admin:secret@10.1.1.1/x]",
               [this](uint32_t type, const void* block, uint32_t size) {
                 const auto* p = static_cast<const uint8_t*>(block);
                 posts_.push_back({type, std::vector<uint8_t>(p, p + size)});
               }) {
    videoRing_.RegisterReader(1);
    audioRing_.RegisterReader(1);
  }

  std::vector<uint32_t> Types() const {
    std::vector<uint32_t> t;
    for (const Post& p : posts_) t.push_back(p.type);
    return t;
  }

  COutputRingBuffer videoRing_, audioRing_;
  std::atomic<uint32_t> videoTick_{0}, audioTick_{0};
  std::vector<Post> posts_;
  CRtspMediaSetup setup_;
};

TEST_F(SetupFixture, VideoAndAudioPostTypes0Then1Then17WithBothFlags) {
  const auto media = ParseSdp(kVideoAudioSdp);
  setup_.Begin();
  for (size_t i = 0; i < media.size(); ++i) setup_.AddSubsession(static_cast<int>(i), media[i]);
  setup_.Finish();

  ASSERT_EQ(Types(), (std::vector<uint32_t>{0, 1, 17}));
  ASSERT_EQ(posts_[0].block.size(), sizeof(MEDIA_CONFIG_VIDEO));
  ASSERT_EQ(posts_[1].block.size(), sizeof(MEDIA_CONFIG_AUDIO));
  ASSERT_EQ(posts_[2].block.size(), sizeof(MEDIA_CONFIG_BOTH));
  MEDIA_CONFIG_VIDEO v;
  std::memcpy(&v, posts_[0].block.data(), sizeof v);
  EXPECT_STREQ(v.szCodecName, "H264");
  EXPECT_EQ(v.nWidth, 1280u);
  MEDIA_CONFIG_AUDIO a;
  std::memcpy(&a, posts_[1].block.data(), sizeof a);
  EXPECT_STREQ(a.szCodecName, "MPEG4-GENERIC");  // the metadata m-line did not replace it
  EXPECT_EQ(a.nSampleRate, 44100u);
  MEDIA_CONFIG_BOTH b;
  std::memcpy(&b, posts_[2].block.data(), sizeof b);
  EXPECT_STREQ(b.szLabel, "VarnelH264");
  EXPECT_EQ(b.bVideo, 1);
  EXPECT_EQ(b.bAudio, 1);
  EXPECT_EQ(0, std::memcmp(&b.video, &v, sizeof v));
  EXPECT_EQ(0, std::memcmp(&b.audio, &a, sizeof a));

  EXPECT_EQ(setup_.GetVideoStreamIndex(), 0);
  EXPECT_EQ(setup_.GetAudioStreamIndex(), 2);
  ASSERT_NE(setup_.GetVideoSink(), nullptr);
  EXPECT_EQ(setup_.GetVideoSink()->GetCodecKind(), kVideoCodecH264);
  EXPECT_EQ(setup_.GetVideoSink()->GetBufferSize(), 3145728u);  // width 1280
  EXPECT_NE(videoTick_.load(), 0u);
}

TEST_F(SetupFixture, VideoOnlyPostsType0Then17WithTheVideoFlag) {
  const auto media = ParseSdp("m=video 0 RTP/AVP 96\na=rtpmap:96 H265/90000\nm=application 0 RTP/AVP 98\n");
  setup_.Begin();
  EXPECT_TRUE(setup_.AddSubsession(0, media[0]));
  EXPECT_FALSE(setup_.AddSubsession(1, media[1]));
  setup_.Finish();
  ASSERT_EQ(Types(), (std::vector<uint32_t>{0, 17}));
  MEDIA_CONFIG_BOTH b;
  std::memcpy(&b, posts_[1].block.data(), sizeof b);
  EXPECT_EQ(b.bVideo, 1);
  EXPECT_EQ(b.bAudio, 0);
  EXPECT_EQ(setup_.GetAudioSink(), nullptr);
  EXPECT_EQ(setup_.GetVideoSink()->GetCodecKind(), kVideoCodecH265);

  // Nothing set up: no type 17.
  posts_.clear();
  setup_.Begin();
  setup_.Finish();
  EXPECT_TRUE(posts_.empty());
}

TEST_F(SetupFixture, FramesReachTheRingsOfTheirStreams) {
  const auto media = ParseSdp(kVideoAudioSdp);
  setup_.Begin();
  for (size_t i = 0; i < media.size(); ++i) setup_.AddSubsession(static_cast<int>(i), media[i]);
  setup_.Finish();

  // A bare IDR slice meets the parameter sets of the SDP.
  const uint8_t idr[] = {0x65, 0x88, 0x84, 0x00};
  EXPECT_TRUE(setup_.Deliver(0, idr, sizeof idr, 500));
  const uint8_t aac[] = {0x21, 0x10, 0x05};
  EXPECT_TRUE(setup_.Deliver(2, aac, sizeof aac, 510));
  EXPECT_TRUE(setup_.Deliver(2, aac, sizeof aac, 533));
  EXPECT_FALSE(setup_.Deliver(1, aac, sizeof aac, 0));  // the metadata stream has no sink
  EXPECT_FALSE(setup_.Deliver(-1, aac, sizeof aac, 0));
  videoRing_.Write(idr, sizeof idr, 0, 0);  // lets the fresh reader see the first frame

  std::vector<uint8_t> buf(1 << 16);
  uint32_t flag = 0;
  double ts = 0;
  const int32_t n = videoRing_.Read(1, buf.data(), static_cast<int32_t>(buf.size()), &flag, &ts);
  ASSERT_EQ(n, 4 + 28 + 4 + 4 + 4 + 4);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(ts, 500);

  EXPECT_EQ(audioRing_.Read(1, buf.data(), static_cast<int32_t>(buf.size()), &flag, &ts), 3);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(ts, 510);
  EXPECT_NE(audioTick_.load(), 0u);

  setup_.CloseSinks();
  EXPECT_FALSE(setup_.Deliver(0, idr, sizeof idr, 0));
}

TEST_F(SetupFixture, LaterVideoSubsessionReplacesTheSink) {
  const auto media = ParseSdp("m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\nm=video 0 RTP/AVP 97\n"
                              "a=rtpmap:97 MP4V-ES/90000\na=x-dimensions:4000,2000\n");
  setup_.Begin();
  setup_.AddSubsession(0, media[0]);
  setup_.AddSubsession(1, media[1]);
  setup_.Finish();
  EXPECT_EQ(Types(), (std::vector<uint32_t>{0, 0, 17}));
  EXPECT_EQ(setup_.GetVideoStreamIndex(), 1);
  EXPECT_EQ(setup_.GetVideoSink()->GetCodecKind(), kVideoCodecOther);
  EXPECT_EQ(setup_.GetVideoSink()->GetBufferSize(), 6291456u);
  const uint8_t f[] = {0, 0, 0, 1, 0x41, 0x9A};
  EXPECT_FALSE(setup_.Deliver(0, f, sizeof f, 0));
}

}  // namespace
