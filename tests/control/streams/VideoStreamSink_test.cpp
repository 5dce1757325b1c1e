#include "control/streams/VideoStreamSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <vector>

#include "control/util/OutputRingBuffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Sc4(const Bytes& unit) { return Cat({{0, 0, 0, 1}, unit}); }
Bytes Sc3(const Bytes& unit) { return Cat({{0, 0, 1}, unit}); }

// H.264 units.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x21};      // first_mb_in_slice 0
const Bytes kIdrNext = {0x65, 0x00, 0x12, 0x34, 0x56};  // a further slice of the same picture
const Bytes kSlice = {0x41, 0x9A, 0x02, 0x03, 0x04};    // non-IDR, not a key frame
const Bytes kSei = {0x06, 0x05, 0x01, 0x02};
const Bytes kAud = {0x09, 0xF0};
// H.265 units.
const Bytes kVps5 = {0x40, 0x01, 0x0C, 0x01};
const Bytes kSps5 = {0x42, 0x01, 0x01, 0x01};
const Bytes kPps5 = {0x44, 0x01, 0xC1, 0x72};
const Bytes kIdr5 = {0x26, 0x01, 0xAF, 0x10, 0x20};   // IDR_W_RADL, first slice segment
const Bytes kTrail5 = {0x02, 0x01, 0xD0, 0x11, 0x22};  // TRAIL_R
const Bytes kCra5 = {0x2A, 0x01, 0xAF, 0x10, 0x20};  // CRA_NUT, first slice segment
const Bytes kBla5 = {0x20, 0x01, 0xAF, 0x10, 0x20};  // BLA_W_LP
const Bytes kAud5 = {0x46, 0x01, 0x50};
const Bytes kSei5 = {0x4E, 0x01, 0x05, 0x02};

struct Frame {
  Bytes data;
  uint32_t flag;
  double ts;
};

class SinkFixture {
 public:
  explicit SinkFixture(uint32_t kind, uint32_t bufferSize = 614400) {
    ring_.RegisterReader(1);
    sink_ = CVideoStreamSink::createNew(kind, {&ring_, &tick_}, 7, bufferSize, "ipc[rtsp://u:pw@10.0.0.1/x]");
  }
  void Feed(const Bytes& d, double ts = 1000) { sink_->addData(d.data(), d.size(), ts); }
  CVideoStreamSink& sink() { return *sink_; }
  uint32_t tick() const { return tick_.load(); }

  // Everything written so far (a marker frame lets a fresh reader see a single frame too).
  std::vector<Frame> Frames() {
    const uint8_t marker[] = {'E', 'N', 'D'};
    ring_.Write(marker, sizeof marker, 0, -1);
    std::vector<Frame> out;
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      uint32_t flag = 0;
      double ts = 0;
      const int32_t n = ring_.Read(1, buf.data(), static_cast<int32_t>(buf.size()), &flag, &ts);
      if (n < 1) break;
      out.push_back({Bytes(buf.begin(), buf.begin() + n), flag, ts});
    }
    if (!out.empty() && out.back().ts == -1) out.pop_back();
    return out;
  }

 private:
  COutputRingBuffer ring_;
  std::atomic<uint32_t> tick_{0};
  std::unique_ptr<CVideoStreamSink> sink_;
};

TEST(VideoStreamSinkTest, H264BareUnitsAssembleIntoOneKeyFrame) {
  SinkFixture f(kVideoCodecH264);
  f.Feed(kSps);
  f.Feed(kPps);
  f.Feed(kIdr, 2000);
  f.Feed(kSlice, 2040);
  const auto frames = f.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].data, Cat({Sc4(kSps), Sc4(kPps), Sc4(kIdr)}));
  EXPECT_EQ(frames[0].flag, 1u);
  EXPECT_EQ(frames[0].ts, 2000);
  EXPECT_EQ(frames[1].data, Sc4(kSlice));
  EXPECT_EQ(frames[1].flag, 0u);
  EXPECT_EQ(frames[1].ts, 2040);
  EXPECT_NE(f.tick(), 0u);
}

TEST(VideoStreamSinkTest, H264BareUnitsWithoutParameterSetsAreDropped) {
  SinkFixture f(kVideoCodecH264);
  f.Feed(kPps);      // no SPS before it
  f.Feed(kIdr);      // no SPS or PPS ever seen
  f.Feed(kIdrNext);  // no picture open
  f.Feed(kSei);
  f.Feed(kAud);
  EXPECT_TRUE(f.Frames().empty());
}

// The last parameter sets stay: a later IDR picture is written behind them, and the further
// slices of an IDR picture follow alone instead of being dropped.
TEST(VideoStreamSinkTest, H264KeptParameterSetsServeLaterIdrPictures) {
  SinkFixture f(kVideoCodecH264);
  f.Feed(kSps);
  f.Feed(kPps);
  f.Feed(kIdr);
  f.Feed(kIdrNext);
  f.Feed(kSlice);
  f.Feed(kIdr);
  const auto frames = f.Frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].data, Cat({Sc4(kSps), Sc4(kPps), Sc4(kIdr)}));
  EXPECT_EQ(frames[1].data, Sc4(kIdrNext));
  EXPECT_EQ(frames[1].flag, 1u);
  EXPECT_EQ(frames[2].data, Sc4(kSlice));
  EXPECT_EQ(frames[3].data, Cat({Sc4(kSps), Sc4(kPps), Sc4(kIdr)}));
  EXPECT_EQ(frames[3].flag, 1u);
}

TEST(VideoStreamSinkTest, H264ParameterSetsFromTheSdpAreKept) {
  SinkFixture f(kVideoCodecH264);
  f.sink().KeepParameterSet(kSps.data(), kSps.size());
  f.sink().KeepParameterSet(kPps.data(), kPps.size());
  f.Feed(kIdr);
  const auto frames = f.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, Cat({Sc4(kSps), Sc4(kPps), Sc4(kIdr)}));
}

TEST(VideoStreamSinkTest, H264LargeSpsIsWrittenAtOnce) {
  SinkFixture f(kVideoCodecH264);
  Bytes sps(253, 0x11);
  sps[0] = 0x67;
  f.Feed(sps);  // 4 + 253 bytes: over 256
  auto frames = f.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, Sc4(sps));
  EXPECT_EQ(frames[0].flag, 1u);

  Bytes small(252, 0x11);
  small[0] = 0x67;
  f.Feed(small);  // exactly 256: waits for the PPS
  EXPECT_TRUE(f.Frames().empty());
}

TEST(VideoStreamSinkTest, StartCodeFramesLoseLeadingDelimitersAndSei) {
  struct Row {
    const char* name;
    uint32_t kind;
    Bytes in;
    Bytes out;  // empty: dropped
    uint32_t flag;
  };
  const Row rows[] = {
      {"h264 AUD, SEI, IDR", kVideoCodecH264, Cat({Sc4(kAud), Sc4(kSei), Sc4(kIdr)}), Sc4(kIdr), 1},
      {"h264 3-byte AU", kVideoCodecH264, Cat({Sc3(kIdr), Sc4(kIdrNext)}), Cat({Sc4(kIdr), Sc4(kIdrNext)}), 1},
      {"h264 3-byte AUD then 3-byte slice", kVideoCodecH264, Cat({Sc3(kAud), Sc3(kSlice)}), Sc4(kSlice), 0},
      {"h264 AUD only", kVideoCodecH264, Sc4(kAud), {}, 0},
      {"h264 AUD then tiny rest", kVideoCodecH264, Cat({Sc4(kAud), {0, 0, 1, 0x41}}), {}, 0},
      {"h264 slice", kVideoCodecH264, Sc4(kSlice), Sc4(kSlice), 0},
      {"h265 AUD, SEI, VPS", kVideoCodecH265, Cat({Sc4(kAud5), Sc4(kSei5), Sc4(kVps5), Sc4(kSps5)}),
       Cat({Sc4(kVps5), Sc4(kSps5)}), 1},
      {"h265 3-byte AU", kVideoCodecH265, Cat({Sc3(kAud5), Sc4(kIdr5)}), Sc4(kIdr5), 1},
      {"h265 trail", kVideoCodecH265, Sc3(kTrail5), Sc4(kTrail5), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SinkFixture f(r.kind);
    f.Feed(r.in, 1234);
    const auto frames = f.Frames();
    if (r.out.empty()) {
      EXPECT_TRUE(frames.empty());
      continue;
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, r.out);
    EXPECT_EQ(frames[0].flag, r.flag);
    EXPECT_EQ(frames[0].ts, 1234);
  }
}

TEST(VideoStreamSinkTest, H265BareUnitsGiveVpsFrameThenAssembledKeyFrame) {
  SinkFixture f(kVideoCodecH265);
  f.Feed(kAud5);
  f.Feed(kVps5);
  f.Feed(kSps5);
  f.Feed(kSei5);
  f.Feed(kPps5);
  f.Feed(kIdr5);
  f.Feed(kTrail5);
  const auto frames = f.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data, Sc4(kVps5));
  EXPECT_EQ(frames[0].flag, 1u);
  EXPECT_EQ(frames[1].data, Cat({Sc4(kSps5), Sc4(kPps5), Sc4(kIdr5)}));
  EXPECT_EQ(frames[1].flag, 1u);
  EXPECT_EQ(frames[2].data, Sc4(kTrail5));
  EXPECT_EQ(frames[2].flag, 0u);

  // A later IDR picture without parameter sets is written behind the kept VPS, SPS and PPS.
  f.Feed(kIdr5);
  const auto again = f.Frames();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].data, Cat({Sc4(kVps5), Sc4(kSps5), Sc4(kPps5), Sc4(kIdr5)}));
}

TEST(VideoStreamSinkTest, Mpeg4FramesPassWithIntraVopKeyFlag) {
  struct Row {
    Bytes in;
    uint32_t flag;
  };
  const Row rows[] = {
      {{0, 0, 1, 0xB6, 0x10, 0x55}, 1},  // I-VOP
      {{0, 0, 1, 0xB6, 0x3F, 0x55}, 1},
      {{0, 0, 1, 0xB6, 0x50, 0x55}, 0},  // P-VOP
      {{0, 0, 1, 0xB0, 0x01, 0x00}, 0},  // headers without a VOP
      {{0, 0, 1, 0xB6}, 0},              // too short to tell
      // GOV (or VOS/VOL) headers in front of the VOP.
      {{0, 0, 1, 0xB3, 0x00, 0x10, 0x07, 0, 0, 1, 0xB6, 0x10, 0x55}, 1},
      {{0, 0, 1, 0xB3, 0x00, 0x10, 0x07, 0, 0, 1, 0xB6, 0x50, 0x55}, 0},
      {{0, 0, 1, 0xB3, 0x00, 0x10, 0x07, 0, 0, 1, 0xB6}, 0},
  };
  for (const Row& r : rows) {
    SinkFixture f(kVideoCodecOther);
    f.Feed(r.in);
    const auto frames = f.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, r.in);  // written as delivered, start code untouched
    EXPECT_EQ(frames[0].flag, r.flag);
  }
}

TEST(VideoStreamSinkTest, CodecKindAndBufferSize) {
  EXPECT_EQ(VideoCodecKind("H264"), kVideoCodecH264);
  EXPECT_EQ(VideoCodecKind("h264"), kVideoCodecH264);
  EXPECT_EQ(VideoCodecKind("H.265"), kVideoCodecH265);
  EXPECT_EQ(VideoCodecKind("h265"), kVideoCodecH265);
  EXPECT_EQ(VideoCodecKind("H265"), kVideoCodecH265);
  EXPECT_EQ(VideoCodecKind("MP4V-ES"), kVideoCodecOther);
  EXPECT_EQ(VideoCodecKind("H264 "), kVideoCodecOther);

  const std::pair<uint32_t, uint32_t> widths[] = {
      {0, 614400},      {352, 614400},     {353, 1024000},    {719, 1024000},    {720, 2097152},
      {1079, 2097152},  {1080, 3145728},   {2047, 3145728},   {2048, 4194304},   {3839, 4194304},
      {3840, 6291456},  {7680, 6291456},
  };
  for (const auto& [width, size] : widths) EXPECT_EQ(VideoSinkBufferSize(width), size) << width;
}

TEST(VideoStreamSinkTest, AssemblyGrowsForLargeParameterSetsAndFramesLargerThanTheBuffer) {
  SinkFixture f(kVideoCodecH264, 1024);
  Bytes sps(3000, 0x22);
  sps[0] = 0x67;
  f.Feed(sps);
  EXPECT_EQ(f.sink().GetAssemblyCapacity(), (3004u + 6143) / 1024 * 1024);
  Bytes big(5000, 0x33);
  big[0] = 0x41;
  f.Feed(Sc3(big));  // copied for its 4-byte start code although larger than the buffer
  const auto frames = f.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].data, Sc4(sps));
  EXPECT_EQ(frames[1].data, Sc4(big));
}

TEST(VideoStreamSinkTest, FullRingStillTakesFramesAndNoRingOnlyStampsTheTick) {
  MediaSinkTimings fast;
  fast.backPressureSleepMs = 1;
  COutputRingBuffer ring;
  ring.RegisterReader(1);
  std::atomic<uint32_t> tick{0};
  auto sink = CVideoStreamSink::createNew(kVideoCodecH264, {&ring, &tick}, 1, 614400, "ipc[x]", fast);
  const Bytes frame = Sc4(kIdr);  // key frames: a lapped reader goes on at the next one
  for (int i = 0; i < 45; ++i) sink->addData(frame.data(), frame.size(), i);
  EXPECT_EQ(ring.GetFreeCount(), 1);  // 39 queued: the reader lost its oldest frames

  std::atomic<uint32_t> tick2{0};
  auto noRing = CVideoStreamSink::createNew(kVideoCodecH264, {nullptr, &tick2}, 1, 614400, "ipc[x]");
  noRing->addData(frame.data(), frame.size(), 0);
  EXPECT_NE(tick2.load(), 0u);
}

// Access units with start codes (as the RTSP library gives them) from a camera that sends its
// parameter sets only in the SDP: the SDP's sets stand in front of each key frame that no
// in-band sets preceded; a stream that sends them in band is left as it is.
TEST(VideoStreamSinkTest, SdpParameterSetsPrecedeKeyFramesWithoutInBandOnes) {
  SinkFixture f(kVideoCodecH264);
  f.sink().SetSdpParameterSets({kSps, kPps, kSlice});  // only parameter sets are taken
  const Bytes sets = Cat({Sc4(kSps), Sc4(kPps)});
  f.Feed(Sc4(kIdr));
  f.Feed(Sc4(kSlice));
  f.Feed(Cat({Sc4(kIdr), Sc4(kIdrNext)}));  // two slices of one picture: one set in front
  f.Feed(Sc4(kIdrNext));                    // a further slice on its own gets none
  f.Feed(Cat({Sc4(kSps), Sc4(kPps), Sc4(kIdr)}));
  f.Feed(Sc4(kSps));
  f.Feed(Sc4(kPps));
  f.Feed(Sc4(kIdr));  // preceded by in-band sets
  f.Feed(Sc4(kIdr));  // none since the key frame before
  const auto frames = f.Frames();
  ASSERT_EQ(frames.size(), 9u);
  EXPECT_EQ(frames[0].data, Cat({sets, Sc4(kIdr)}));
  EXPECT_EQ(frames[0].flag, 1u);
  EXPECT_EQ(frames[1].data, Sc4(kSlice));
  EXPECT_EQ(frames[2].data, Cat({sets, Sc4(kIdr), Sc4(kIdrNext)}));
  EXPECT_EQ(frames[3].data, Sc4(kIdrNext));
  EXPECT_EQ(frames[4].data, Cat({Sc4(kSps), Sc4(kPps), Sc4(kIdr)}));
  EXPECT_EQ(frames[7].data, Sc4(kIdr));
  EXPECT_EQ(frames[8].data, Cat({sets, Sc4(kIdr)}));
}

// Every random-access picture of H.265 (BLA, IDR, CRA) is a key frame: an open-GOP stream's CRA
// keeps the parameter sets that stand before it and gets the SDP's when it has none.
TEST(VideoStreamSinkTest, H265RandomAccessPicturesAreKeyFrames) {
  SinkFixture f(kVideoCodecH265);
  f.Feed(kSps5);
  f.Feed(kPps5);
  f.Feed(kCra5);
  f.Feed(kTrail5);
  f.Feed(kBla5);  // behind the kept sets
  auto frames = f.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data, Cat({Sc4(kSps5), Sc4(kPps5), Sc4(kCra5)}));
  EXPECT_EQ(frames[0].flag, 1u);
  EXPECT_EQ(frames[2].data, Cat({Sc4(kSps5), Sc4(kPps5), Sc4(kBla5)}));
  EXPECT_EQ(frames[2].flag, 1u);

  SinkFixture g(kVideoCodecH265);
  g.sink().SetSdpParameterSets({kVps5, kSps5, kPps5});
  g.Feed(Cat({Sc4(kVps5), Sc4(kSps5), Sc4(kPps5), Sc4(kIdr5)}));
  g.Feed(Sc4(kTrail5));
  g.Feed(Sc4(kCra5));
  frames = g.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data, Cat({Sc4(kVps5), Sc4(kSps5), Sc4(kPps5), Sc4(kIdr5)}));
  EXPECT_EQ(frames[2].data, Cat({Sc4(kVps5), Sc4(kSps5), Sc4(kPps5), Sc4(kCra5)}));
  EXPECT_EQ(frames[2].flag, 1u);
}

}  // namespace
