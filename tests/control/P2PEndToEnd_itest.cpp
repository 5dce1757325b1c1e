// p2p:// end to end on loopback: the control's P2P stream client on the real engine, through
// the P2P server program, to the fake P2P device: frames with their key flags and times, the
// P2P events, a refused login, and the watchdog's restart of a stream that a refused start or
// a stall left without media.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "control/WatchdogPass.h"
#include "control/include/brisca/BriscaEvents.h"
#include "control/include/brisca/MediaConfig.h"
#include "control/streams/P2PStream.h"
#include "control/util/P2PServerAccount.h"
#include "tests/support/control_fixture.h"
#include "tests/support/p2p_rig.h"
#include "tests/support/ring_frames.h"
#include "tests/support/temp_dir.h"

#ifndef BRISCA_P2P_SERVER_PATH
#error "BRISCA_P2P_SERVER_PATH must name brisca-p2p-server"
#endif
#ifndef BRISCA_TEST_P2P_DEVICE_PATH
#error "BRISCA_TEST_P2P_DEVICE_PATH must name brisca-test-p2p-device"
#endif

namespace {

using brisca::test::P2PRig;
using brisca::test::RingFrame;

constexpr int32_t kReader = 5;
// Logins to the server may wait for the engine's second try, some ten seconds on.
constexpr int kWaitMs = 60000;
constexpr int kRestartWaitMs = 150000;

class P2PEndToEnd : public brisca::test::ControlFixture {
 protected:
  P2PEndToEnd() : ControlFixture(kReader, kWaitMs) {}
  void SetUp() override {
    ControlFixture::SetUp();
    brisca::SetP2PServerAccount({P2PRig::kViewerUser, P2PRig::kViewerPassword});
    ASSERT_TRUE(rig_.StartServer());
  }
  void TearDown() override {
    ControlFixture::TearDown();
    brisca::SetP2PServerAccount({});
  }
  CP2PStream* Client(LONG id) { return static_cast<CP2PStream*>(Entry(id)->pStreamer.get()); }
  std::vector<RingFrame> Video(LONG id, size_t count) {
    return brisca::test::TakeFrames(Entry(id)->pVideoOutputRingBuffer.get(), kReader, count, kWaitMs);
  }
  void DrainVideo(LONG id) {
    std::vector<uint8_t> buf(1 << 20);
    uint32_t flag = 0;
    double ts = 0;
    while (Entry(id)->pVideoOutputRingBuffer->Read(kReader, buf.data(), static_cast<int32_t>(buf.size()), &flag, &ts) > 0) {
    }
  }
  std::string VideoCodec() {
    for (const Seen& s : seen_)
      if (s.media && s.id == MEDIA_TYPE_VIDEO_CONFIG && s.data.size() == sizeof(MEDIA_CONFIG_VIDEO))
        return reinterpret_cast<const MEDIA_CONFIG_VIDEO*>(s.data.data())->szCodecName;
    return {};
  }
  // The watchdog of a real control (10 s of silence), looking twice a second. A shorter silence
  // would restart a stream again while its new session is still being set up.
  void FastWatchdog() {
    brisca::WatchdogTiming fast = watchdog_;
    fast.silenceMs = 10000;
    fast.passIntervalMs = 500;
    brisca::SetWatchdogTiming(fast);
  }

  P2PRig rig_{BRISCA_P2P_SERVER_PATH, BRISCA_TEST_P2P_DEVICE_PATH};
};

TEST_F(P2PEndToEnd, DeliversKeyFlaggedFramesAndReportsTheP2PEvents) {
  struct Case {
    const char* video;
    const char* codec;
    char keyNal;  // the first byte of the key picture's slice
  };
  for (const Case c : {Case{"h264", "H264", '\x65'}, Case{"h265", "H265", '\x26'}}) {
    SCOPED_TRACE(c.video);
    seen_.clear();
    ASSERT_TRUE(rig_.StartDevice({"--video", c.video}));
    const LONG id = Add(rig_.Url());
    ASSERT_TRUE(PumpUntil([&] { return MediaTypes().size() >= 3; })) << rig_.DeviceOutput();

    // 20 frames from the first key frame on (the next comes 25 frames later), each a whole
    // access unit, times 40 ms apart.
    const std::vector<RingFrame> frames = Video(id, 20);
    ASSERT_EQ(frames.size(), 20u);
    EXPECT_EQ(frames[0].flag & 1, 1u) << "the stream begins at a key frame";
    size_t keys = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      const bool key = frames[i].flag & 1;
      keys += key;
      EXPECT_EQ(frames[i].data.compare(0, 4, std::string("\0\0\0\1", 4)), 0);
      EXPECT_EQ(key, frames[i].data.find(std::string("\0\0\0\1", 4) + c.keyNal) != std::string::npos) << i;
      if (i > 0) {
        EXPECT_EQ(frames[i].ts - frames[i - 1].ts, 40.0) << i;
      }
    }
    EXPECT_EQ(keys, 1u);
    // G.711 audio in its own ring, every frame flagged as a key frame.
    const std::vector<RingFrame> audio =
        brisca::test::TakeFrames(Entry(id)->pAudioOutputRingBuffer.get(), kReader, 5, kWaitMs);
    ASSERT_EQ(audio.size(), 5u);
    for (const RingFrame& a : audio) {
      EXPECT_EQ(a.flag & 1, 1u);
      EXPECT_EQ(a.data.size(), 320u);
    }

    EXPECT_EQ(Client(id)->GetLinkState(), CP2PStream::kLinkStreaming);
    EXPECT_EQ(VideoCodec(), c.codec);
    EXPECT_EQ(MediaTypes(), std::vector<LONG>({0, 1, 17}));
    const std::string name = rig_.Url() + ":" + P2PRig::kDeviceId;
    EXPECT_EQ(TextOf(NET_EVENT_P2P_SERVER_LOGIN), "63\r\n" + name + "\r\n登录P2P服务器成功!\r\n");
    EXPECT_EQ(TextOf(NET_EVENT_P2P_CONNECTED), "66\r\n" + name + "\r\n连接设备成功!\r\n");
    EXPECT_EQ(TextOf(NET_EVENT_LOGIN_OK), "login ok");
    EXPECT_EQ(TextOf(NET_EVENT_DEVICE_LOGIN_OK), "login device " + rig_.Url() + " ok");
    EXPECT_NE(TextOf(NET_EVENT_P2P_CONNECT_INFO).find(std::string("devid=") + P2PRig::kDeviceId + "&p2ptype="),
              std::string::npos);

    // The device got the vendor login with the stream's own credentials, and a stop at the end.
    EXPECT_TRUE(rig_.WaitDeviceLine("device login 1 ok user=admin"));
    Delete(id);
    ASSERT_TRUE(PumpUntilEvent(NET_EVENT_P2P_LOGOUT));
    EXPECT_TRUE(rig_.WaitDeviceLine("device stop 1")) << rig_.DeviceOutput();
  }
}

// While the device is logged out of the server the engine refuses its writes: the frames it
// could not send leave a gap, and after a gap the stream goes on at a key frame.
TEST_F(P2PEndToEnd, AfterTheServerComesBackTheStreamGoesOnAtAKeyFrame) {
  ASSERT_TRUE(rig_.StartDevice());
  const LONG id = Add(rig_.Url());
  ASSERT_EQ(Video(id, 30).size(), 30u) << rig_.DeviceOutput();
  rig_.StopServer();
  ASSERT_TRUE(rig_.WaitDeviceLine("device server lost")) << rig_.DeviceOutput();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(rig_.StartServer());
  ASSERT_TRUE(rig_.WaitDeviceLine("device logged in", 2)) << rig_.DeviceOutput();
  std::vector<RingFrame> frames;
  for (std::vector<RingFrame> more; frames.size() < 100 && !(more = Video(id, 25)).empty();)
    frames.insert(frames.end(), more.begin(), more.end());
  ASSERT_GE(frames.size(), 100u) << rig_.DeviceOutput();
  size_t gaps = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GT(frames[i].ts, frames[i - 1].ts) << i;
    if (frames[i].ts != frames[i - 1].ts + 40) {
      ++gaps;
      EXPECT_EQ(frames[i].flag & 1, 1u) << "after ts " << frames[i - 1].ts << " comes ts " << frames[i].ts;
    }
  }
  EXPECT_GE(gaps, 1u) << "the device sent nothing while it was logged out";
}

// A device that loops a file announces the file's own picture size, not a default one.
TEST_F(P2PEndToEnd, AFileClipIsAnnouncedAtItsOwnSize) {
  brisca::test::TempDir dir;
  const std::string clip = dir / "clip.h264";
  ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i testsrc=size=320x180:rate=25 -t 1 -c:v libx264 -g 25 "
                         "-pix_fmt yuv420p -bsf:v h264_mp4toannexb -f h264 " + clip).c_str()),
            0);
  ASSERT_TRUE(rig_.StartDevice({"--video-file", clip}));
  Add(rig_.Url());
  ASSERT_TRUE(PumpUntil([&] { return !MediaTypes().empty(); })) << rig_.DeviceOutput();
  const auto video = std::find_if(seen_.begin(), seen_.end(), [](const Seen& s) {
    return s.media && s.id == MEDIA_TYPE_VIDEO_CONFIG && s.data.size() == sizeof(MEDIA_CONFIG_VIDEO);
  });
  ASSERT_NE(video, seen_.end());
  MEDIA_CONFIG_VIDEO v;
  std::memcpy(&v, video->data.data(), sizeof v);
  EXPECT_EQ(v.nWidth, 320u);
  EXPECT_EQ(v.nHeight, 180u);
}

TEST_F(P2PEndToEnd, ARefusedDeviceLoginIsReportedAndNoStreamIsAskedFor) {
  ASSERT_TRUE(rig_.StartDevice({"--refuse-login"}));
  const LONG id = Add(rig_.Url());
  ASSERT_TRUE(PumpUntilEvent(NET_EVENT_LOGIN_FAILED)) << rig_.DeviceOutput();
  EXPECT_EQ(TextOf(NET_EVENT_LOGIN_FAILED), "login fail");
  EXPECT_EQ(Client(id)->GetLinkState(), CP2PStream::kLinkLoginRefused);
  EXPECT_EQ(Count(NET_EVENT_DEVICE_LOGIN_OK), 0u);
  EXPECT_EQ(rig_.DeviceOutput().find("device start"), std::string::npos);
}

// A refused start and a stall leave the stream without media: the watchdog's restart closes the
// session and opens it again, and login and start follow. A session the device closes is opened
// again at once. Once the device sends again, frames come.
struct Fault {
  const char* name;
  std::vector<std::string> options;
  int32_t stateBefore;  // the link state the fault leaves
  bool framesAfter;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class P2PEndToEndFault : public P2PEndToEnd, public ::testing::WithParamInterface<Fault> {};

TEST_P(P2PEndToEndFault, TheStreamComesBackOnANewSession) {
  const Fault& c = GetParam();
  FastWatchdog();
  ASSERT_TRUE(rig_.StartDevice(c.options));
  const LONG id = Add(rig_.Url());
  ASSERT_TRUE(PumpUntil([&] { return Client(id)->GetLinkState() == c.stateBefore; })) << rig_.DeviceOutput();
  EXPECT_TRUE(rig_.WaitDeviceLine("device session 2 open")) << rig_.DeviceOutput();
  EXPECT_TRUE(rig_.WaitDeviceLine("device login 2 ok user=admin")) << rig_.DeviceOutput();
  if (!c.framesAfter) {
    EXPECT_TRUE(rig_.WaitDeviceLine("device start 2 refused")) << rig_.DeviceOutput();
    return;
  }
  EXPECT_TRUE(rig_.WaitDeviceLine("device start 2 ok")) << rig_.DeviceOutput();
  // Frames again after the fault: drop what came before it, then wait for new ones.
  if (c.options[0] == "--stall") {
    EXPECT_TRUE(rig_.WaitDeviceLine("device resume")) << rig_.DeviceOutput();
  }
  // A session reopened right after the client closed one may take the engine's drop time (30 s)
  // to come up.
  DrainVideo(id);
  const std::vector<RingFrame> after =
      brisca::test::TakeFrames(Entry(id)->pVideoOutputRingBuffer.get(), kReader, 5, kRestartWaitMs);
  ASSERT_EQ(after.size(), 5u) << rig_.DeviceOutput();
  EXPECT_EQ(after[0].flag & 1, 1u) << "a new session begins at a key frame";
}

INSTANTIATE_TEST_SUITE_P(Faults, P2PEndToEndFault,
                         ::testing::Values(Fault{"RefusedStart", {"--refuse-start"}, CP2PStream::kLinkStartRefused, false},
                                           Fault{"Stall", {"--stall", "3:12"}, CP2PStream::kLinkStreaming, true},
                                           Fault{"DroppedSession", {"--drop", "3"}, CP2PStream::kLinkStreaming, true}),
                         [](const ::testing::TestParamInfo<Fault>& i) { return std::string(i.param.name); });

}  // namespace
