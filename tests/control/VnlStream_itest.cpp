// The vendor-protocol stream client against a fake device on loopback, through the control's
// add path: login and start bytes, frames into the rings, events, chunkings and bad packets,
// the watchdog's restart, login refusal, the final stop and the back-off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/BriscaCtrl.h"
#include "control/WatchdogPass.h"
#include "control/include/brisca/BriscaEventSink.h"
#include "control/include/brisca/BriscaEvents.h"
#include "control/include/brisca/MediaConfig.h"
#include "control/streams/VnlStream.h"
#include "control/util/OutputRingBuffer.h"
#include "control/util/VendorNumber.h"
#include "platform/registry.h"
#include "tests/support/control_fixture.h"
#include "tests/support/fake_vendor_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/ring_frames.h"

namespace {

using brisca::Bstr;
using brisca::ComPtr;
using brisca::test::FakeVendorDevice;
using brisca::test::FakeVendorPacket;
using brisca::test::FakeVendorScript;
using brisca::test::VnlLinkHeader;
using brisca::test::VnlLinkPacket;
using brisca::test::VnlMediaFrame;
using brisca::test::Stamps;
using Clock = std::chrono::steady_clock;

// Tests script a fake device, add its URL to a control whose factory builds CVnlStream with
// shortened timings, and compare the request bodies the device received with text built by
// Request. In the other direction, packets made by VideoPacket and AudioPacket go to the client
// and are taken from its output rings under reader number 7. A test that changes timing_ does so
// before Add, since the factory hands it over when it creates the client.
constexpr int32_t kReader = 7;
constexpr int kWaitMs = 5000;

const std::string kEnvelopeHead = "<?xml version=\"1.0\" encoding=\"GB2312\" ?><XML_VARNEL>\n<MESSAGE_HEADER\n";

// The result is compared with the received body as a whole, so line breaks, attribute order and
// spacing are part of what is tested.
std::string Request(const std::string& type, const std::string& code, const std::string& body) {
  return kEnvelopeHead + "Msg_type=\"" + type + "\"\nMsg_code=\"" + code + "\"\nMsg_flag=\"0\"\n/><MESSAGE_BODY>\n" +
         body + "\n</MESSAGE_BODY>\n</XML_VARNEL>";
}

// Keeps the waits short enough for several reconnects within kWaitMs. A test may still change
// single values in timing_ before it adds a stream.
VnlTiming FastTiming() {
  VnlTiming t;
  t.backoffStartMs = 10;
  t.backoffStepMs = 10;
  t.backoffMaxMs = 100;
  t.waitStepMs = 5;
  t.connectTimeoutMs = 1000;
  t.sendTimeoutMs = 1000;
  t.sliceMs = 10;
  t.selectMs = 20;
  t.idleWaitMs = 5;
  t.loginRefusedWaitMs = 20;
  t.ringFullLimitMs = 2;
  t.ringFullStepMs = 10;
  t.ringLowSleepMs = 1;
  return t;
}

// Kind 1 arrives as a key frame and 0 as another video frame. The literal begins with zero bytes,
// so its length 5 is given; without it the string would come out empty.
std::string VideoPacket(uint8_t kind, uint32_t ts) {
  return VnlLinkPacket(VnlMediaFrame(kind, ts, std::string("\0\0\0\1\x65", 5) + std::string(20, 'v')));
}
std::string AudioPacket(uint32_t ts) { return VnlLinkPacket(VnlMediaFrame(2, ts, std::string(32, 'a'))); }

using Frame = brisca::test::RingFrame;

class VnlStreamTest : public brisca::test::ControlFixture {
 protected:
  VnlStreamTest() : ControlFixture(kReader, kWaitMs) {}
  // The base class sets up the control first, and the factory must be in place before a test adds
  // a stream. The lambda reads timing_ when a stream is created, not when the factory is set.
  void SetUp() override {
    ControlFixture::SetUp();
    impl()->SetStreamClientFactory([this](const brisca::StreamClientRequest& r) -> std::unique_ptr<CStreamer> {
      return std::make_unique<CVnlStream>(r.streamId, r.entry, timing_);
    });
  }
  // The cast holds because the factory above creates nothing but CVnlStream. The entry owns the
  // object, so the pointer must not be kept beyond Delete.
  CVnlStream* Client(LONG id) { return static_cast<CVnlStream*>(Entry(id)->pStreamer.get()); }

  static std::vector<Frame> TakeFrames(COutputRingBuffer* ring, size_t count) {
    return brisca::test::TakeFrames(ring, kReader, count, kWaitMs);
  }

  brisca::test::LogCapture log_;
  VnlTiming timing_ = FastTiming();
};

TEST_F(VnlStreamTest, LogsInOnTheNextPortAndAsksForTheStream) {
  // The first path has no channel number, so ChannelId is left out; "-3" in the second becomes
  // ChannelId 2, one less. "cif" selects VideoStream 1 instead of 0. An empty vendor leaves out
  // VENDOR_PARAM, and special characters in password and vendor must arrive as XML entities.
  struct Case {
    std::string path, vendor, password;
    std::string loginBody, startBody;
  } cases[] = {
      {"/mpeg4", "", "pw",
       "<USER_AUTH_PARAM\nUsername=\"admin\"\nPassword=\"pw\"\nAuthMethod=\"1\"/>",
       "<STREAM_START_PARAM\nVideoStream=\"0\"\nAudioEnable=\"1\"\nUseTcp=\"1\"\n/>"},
      {"/mpeg4cif-3", "V&9", "p\"<&'",
       "<USER_AUTH_PARAM\nUsername=\"admin\"\nPassword=\"p&quot;&lt;&amp;&apos;\"\nAuthMethod=\"1\"/>\n"
       "<VENDOR_PARAM VendorId=\"V&amp;9\"/>",
       "<STREAM_START_PARAM\nChannelId=\"2\"\nVideoStream=\"1\"\nAudioEnable=\"1\"\nUseTcp=\"1\"\n/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeVendorDevice device;
    ASSERT_TRUE(device.ok());
    // Set before Add, because the login body carries it. Widening character by character is enough
    // for the ASCII values used here.
    brisca::SetVendorNumber(std::u16string(c.vendor.begin(), c.vendor.end()));
    const LONG id = Add(device.Url(c.path), "admin", c.password);
    ASSERT_TRUE(device.WaitForCode("CMD_STREAM_START"));
    const std::vector<FakeVendorPacket> p = device.Packets();
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p[0].connection, 1);
    EXPECT_EQ(p[0].body, Request("USER_AUTH_MESSAGE", "CMD_USER_AUTH", c.loginBody));
    EXPECT_EQ(p[1].connection, 1);
    EXPECT_EQ(p[1].body, Request("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", c.startBody));
    Delete(id);
  }
  EXPECT_EQ(CVnlStream::LinkPort(555), 556);  // a URL without a port
}

TEST_F(VnlStreamTest, DeliversFramesAndReportsTheStream) {
  for (const bool audio : {true, false}) {
    SCOPED_TRACE(audio ? "with audio" : "video only");
    // The checks below use fixed positions in seen_, so the second round has to start with an
    // empty list.
    seen_.clear();
    FakeVendorScript script;
    script.startBody = brisca::test::VnlStartReplyBody(77, audio);
    FakeVendorDevice device(script);
    const LONG id = Add(device.Url("/mpeg4-2"));
    // Without audio the client sends no block of type 1, which leaves types 0 and 17.
    const size_t blocks = audio ? 3 : 2;
    ASSERT_TRUE(PumpUntil([&] { return MediaTypes().size() >= blocks; }));
    EXPECT_EQ(MediaTypes(), audio ? std::vector<LONG>({0, 1, 17}) : std::vector<LONG>({0, 17}));
    EXPECT_EQ(NetworkIds(), std::vector<LONG>({NET_EVENT_CONNECTED}));
    EXPECT_EQ(seen_.front().text, "Connected");

    MEDIA_CONFIG_VIDEO v;
    // Position 0 holds the Connected event, 1 the video block, 2 the audio block if there is one,
    // and the last the combined block. The size is checked before the bytes are copied into the
    // struct.
    ASSERT_EQ(seen_[1].data.size(), sizeof v);
    std::memcpy(&v, seen_[1].data.data(), sizeof v);
    EXPECT_STREQ(v.szCodecName, "H264");
    EXPECT_EQ(v.nWidth, 704u);
    EXPECT_EQ(v.nHeight, 576u);
    EXPECT_EQ(v.nFrameRate, 25u);
    EXPECT_EQ(v.nBitRate, 2048000u);
    ASSERT_EQ(v.nConfigLen, 8u);
    EXPECT_EQ(std::memcmp(v.byConfig, "\x00\x00\x00\x01\x67\x4d\x00\x28", 8), 0);
    MEDIA_CONFIG_BOTH both;
    ASSERT_EQ(seen_.back().data.size(), sizeof both);
    std::memcpy(&both, seen_.back().data.data(), sizeof both);
    EXPECT_STREQ(both.szLabel, "VarnelH264");
    EXPECT_EQ(both.bVideo, 1);
    EXPECT_EQ(both.bAudio, audio ? 1 : 0);
    // The combined block must repeat the single one byte for byte, not just in the fields checked
    // above.
    EXPECT_EQ(std::memcmp(&both.video, &v, sizeof v), 0);
    if (audio) {
      MEDIA_CONFIG_AUDIO a;
      ASSERT_EQ(seen_[2].data.size(), sizeof a);
      std::memcpy(&a, seen_[2].data.data(), sizeof a);
      EXPECT_STREQ(a.szCodecName, "G711");
      EXPECT_EQ(a.nSampleRate, 8000u);
      EXPECT_EQ(a.nBitsPerSample, 16u);
      EXPECT_EQ(a.nChannels, 1u);
      EXPECT_EQ(a.nSampleSize, 8u);
      EXPECT_EQ(a.nBitRate, 64000u);
      EXPECT_EQ(std::memcmp(&both.audio, &a, sizeof a), 0);
    }

    // The audio frame ahead of the first video frame is lost.
    ASSERT_TRUE(device.Send(AudioPacket(5) + VideoPacket(1, 1000) + AudioPacket(1010) + VideoPacket(0, 1040) +
                            AudioPacket(1050)));
    BRISCA_ENTRY* e = Entry(id);
    const std::vector<Frame> video = TakeFrames(e->pVideoOutputRingBuffer.get(), 2);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].data, std::string("\0\0\0\1\x65", 5) + std::string(20, 'v'));
    EXPECT_EQ(video[0].flag, 1u);
    EXPECT_EQ(video[1].flag, 0u);
    // Exact stamps show order and completeness at once; in the audio ring below, 5 must be
    // missing.
    EXPECT_EQ(Stamps(video), std::vector<double>({1000, 1040}));
    const std::vector<Frame> sound = TakeFrames(e->pAudioOutputRingBuffer.get(), 2);
    ASSERT_EQ(sound.size(), 2u);
    EXPECT_EQ(Stamps(sound), std::vector<double>({1010, 1050}));
    EXPECT_EQ(sound[0].flag, 1u);
    EXPECT_EQ(sound[0].data, std::string(32, 'a'));

    // Deleting sends the final stop, without ChannelId, before the link closes.
    Delete(id);
    ASSERT_TRUE(device.WaitForCode("CMD_STREAM_STOP"));
    // The StreamID 77 is the number that the device's start reply gave for this stream.
    EXPECT_EQ(device.Packets().back().body,
              Request("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP",
                      "<STREAM_STOP_PARAM\nStreamID=\"77\"\nUseTcp=\"1\"\n/>"));
    EXPECT_TRUE(device.WaitLinkClosed(1));
    EXPECT_FALSE(device.LinkReset(1));  // an orderly close after the stop
    // The Disconnected event may come after Delete has returned, so messages are pumped for it.
    ASSERT_TRUE(PumpUntil([&] { return NetworkIds().size() >= 2; }));
    EXPECT_EQ(NetworkIds(), std::vector<LONG>({NET_EVENT_CONNECTED, NET_EVENT_DISCONNECTED}));
    EXPECT_EQ(seen_.back().text, "Disconnected");
  }
}

TEST_F(VnlStreamTest, ReadsPacketsHoweverTheyArriveAndLeavesOnBadLengths) {
  const std::string good = VideoPacket(1, 1) + VideoPacket(0, 2);
  std::string garbage(1000, 'g');
  // Every seventh byte becomes the low byte of its index (0, 7, 14 and so on, 3 at index 259), so
  // the garbage also holds zeros and bytes above 127.
  for (size_t i = 0; i < garbage.size(); i += 7) garbage[i] = static_cast<char>(i);
  struct Case {
    const char* name;
    std::string bytes;
    // 0 sends everything in one go, 1 sends the bytes singly.
    size_t chunk;
    bool leaves;       // a protocol error: the client leaves and comes back
    const char* log;   // a line the client logs
  } cases[] = {
      {"two packets in one segment", good, 0, false, nullptr},
      {"one byte at a time", good, 1, false, nullptr},
      {"garbage before the magic", garbage + good, 0, false, nullptr},
      {"L = -8", VnlLinkHeader(-8) + good, 0, true, "bad packet, body length=-8, close link!"},
      {"L = -1", VnlLinkHeader(-1) + good, 0, true, "bad packet, body length=-1, close link!"},
      {"L = 0x7FFFFFF8", VnlLinkHeader(0x7FFFFFF8) + good, 0, true, "bad packet, body length=2147483640"},
      {"L = 2000000", VnlLinkHeader(2000000) + good, 0, true, "bad packet, body length=2000000"},
      // Left as soon as the body's first bytes show it is neither: the stream is not swallowed.
      {"body of neither kind", VnlLinkHeader(500000) + "GARBAGE" + good, 0, true,
       "bad packet, body is neither a message nor a media frame, body length=500000, close link!"},
      {"data length beyond the body", VnlLinkPacket(VnlMediaFrame(1, 9, "abc", 100)) + good, 0, false,
       "bad media frame dropped, len=19, data len=100"},
      {"frame body below 16 bytes", VnlLinkPacket(std::string("\x4d\x3c\x2b\x1a\0\1\0\0", 8)) + good, 0, false,
       "bad media frame dropped, len=8"},
  };
  // A bad length ends the link, while a bad media frame inside a sound packet is only dropped.
  // 0x7FFFFFF8 is 2147483640, so adding 8 to it already overflows an int32_t. In the frame case
  // the body is 19 bytes, a 16-byte header and "abc", but it claims 100 bytes of data.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVendorDevice device;
    const LONG id = Add(device.Url());
    ASSERT_TRUE(device.WaitForCode("CMD_STREAM_START"));
    ASSERT_TRUE(device.Send(c.bytes, c.chunk));
    if (c.leaves) {
      EXPECT_TRUE(device.WaitLinkClosed(1));
      ASSERT_TRUE(device.WaitForCode("CMD_STREAM_START", 2));  // back after the back-off
      EXPECT_EQ(device.Packets().back().connection, 2);
      // The good packets behind the bad header went down with the first link, so they are sent
      // again on the second.
      ASSERT_TRUE(device.Send(good));
    }
    const std::vector<Frame> frames = TakeFrames(Entry(id)->pVideoOutputRingBuffer.get(), 2);
    // Exactly 1 and 2: no good frame is lost or doubled, and the malformed frame with stamp 9 does
    // not get through.
    EXPECT_EQ(Stamps(frames), std::vector<double>({1, 2}));
    EXPECT_EQ(device.Connections(), c.leaves ? 2 : 1);
    if (c.log) {
      EXPECT_TRUE(log_.Contains(c.log)) << c.log;
    }
    Delete(id);
  }
}

TEST_F(VnlStreamTest, WatchdogRestartSendsStopAndStartOnTheSameLink) {
  brisca::WatchdogTiming fast = watchdog_;
  fast.passIntervalMs = 20;
  fast.waitStepMs = 5;
  // The device sends no video, so after 150 ms of silence the watchdog steps in.
  fast.silenceMs = 150;
  brisca::SetWatchdogTiming(fast);
  FakeVendorDevice device;  // answers the start, never sends video
  const LONG id = Add(device.Url("/mpeg4-4"));
  ASSERT_TRUE(device.WaitForCode("CMD_STREAM_START", 2));
  // Each start brings three blocks, so six show that the restarted stream was announced again.
  ASSERT_TRUE(PumpUntil([&] { return MediaTypes().size() >= 6; }));
  // More restarts may follow while the test runs, so only the first six types are compared.
  const std::vector<LONG> types = MediaTypes();
  EXPECT_EQ(std::vector<LONG>(types.begin(), types.begin() + 6), std::vector<LONG>({0, 1, 17, 0, 1, 17}));

  const std::vector<FakeVendorPacket> p = device.Packets();
  // Finds the first stop; the check after the loop makes sure that a packet follows it, since the
  // next one is read too.
  size_t stop = 0;
  while (stop < p.size() && p[stop].code != "CMD_STREAM_STOP") ++stop;
  ASSERT_LT(stop + 1, p.size());
  // Unlike the final stop on Delete, the stop of a restart names the channel: "-4" in the path is
  // ChannelId 3.
  EXPECT_EQ(p[stop].body, Request("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP",
                                  "<STREAM_STOP_PARAM\nChannelId=\"3\"\nStreamID=\"77\"\nUseTcp=\"1\"\n/>"));
  EXPECT_EQ(p[stop + 1].code, "CMD_STREAM_START");
  for (const FakeVendorPacket& x : p) EXPECT_EQ(x.connection, 1);
  EXPECT_EQ(device.Connections(), 1);
  // The link stayed up, so the restart must not report a second Connected.
  EXPECT_EQ(NetworkIds(), std::vector<LONG>({NET_EVENT_CONNECTED}));
  Delete(id);
}

// A restart asked for while no stream ran (here: the login is not answered) does not carry over
// to the next link, whose first stream is started once.
TEST_F(VnlStreamTest, ARestartRaisedWithoutAStreamDoesNotReachTheNextLink) {
  FakeVendorScript silent;
  silent.answerLogin = false;
  FakeVendorDevice device(silent);
  const LONG id = Add(device.Url());
  ASSERT_TRUE(device.WaitForCode("CMD_USER_AUTH"));
  Client(id)->SetStopRequest(1);  // what the watchdog does
  Client(id)->OnReconnect();
  // Set before the link is cut, so that the client's next connection already meets a device that
  // answers the login.
  device.SetScript(FakeVendorScript{});
  device.Disconnect();
  ASSERT_TRUE(device.WaitForCode("CMD_STREAM_START"));
  ASSERT_TRUE(PumpUntil([&] { return Client(id)->GetLinkState() == CVnlStream::kLinkStreaming; }));
  Delete(id);  // its final stop marks the end of what the client sent
  ASSERT_TRUE(device.WaitForCode("CMD_STREAM_STOP"));
  // Only the second link counts. Heartbeats are left out, as their number depends on timing. A
  // restart carried over would show as an additional stop and start in this list.
  std::vector<std::string> codes;
  for (const FakeVendorPacket& x : device.Packets())
    if (x.connection == 2 && x.code != "CMD_HEARTBEAT") codes.push_back(x.code);
  EXPECT_EQ(codes, std::vector<std::string>({"CMD_USER_AUTH", "CMD_STREAM_START", "CMD_STREAM_STOP"}));
}

TEST_F(VnlStreamTest, RefusedOrUnansweredLoginKeepsTheLinkWithHeartbeats) {
  // Short enough for three heartbeats to arrive well within the waiting time.
  timing_.heartbeatMs = 30;
  struct Case {
    const char* name;
    bool answer;
    int refusals;
  } cases[] = {{"refused twice", true, 2}, {"never answered", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVendorScript script;
    script.answerLogin = c.answer;
    script.loginFlag = "-1";
    script.loginReplies = c.refusals;
    FakeVendorDevice device(script);
    // The log keeps the lines of the earlier case, so the check below works with the difference.
    const int before = log_.CountContaining("authentication failed, close link!", 0);
    const LONG id = Add(device.Url());
    // Three heartbeats show that the link is still in use although no login has succeeded.
    ASSERT_TRUE(device.WaitForCode("CMD_HEARTBEAT", 3));
    EXPECT_EQ(Client(id)->GetLinkState(), c.answer ? CVnlStream::kLinkLoginRefused : CVnlStream::kLinkLoginSent);
    for (const FakeVendorPacket& x : device.Packets()) {
      EXPECT_EQ(x.connection, 1);
      EXPECT_NE(x.code, "CMD_STREAM_START");
    }
    if (c.answer) {
      EXPECT_TRUE(log_.Contains("-1: authentication failed, close link!"));
    }
    // The device is scripted to refuse twice, yet the line may appear only once.
    EXPECT_EQ(log_.CountContaining("authentication failed, close link!") - before, c.answer ? 1 : 0);
    Delete(id);
  }
  Pump();
  EXPECT_TRUE(MediaTypes().empty());
}

TEST_F(VnlStreamTest, BacksOffAgainstARefusingDevice) {
  // The callback adds to waits from the client's side while the test polls it, so both take the
  // lock.
  std::mutex lock;
  std::vector<int32_t> waits;
  timing_.onBackoffWait = [&](int32_t ms) {
    std::lock_guard<std::mutex> g(lock);
    waits.push_back(ms);
  };
  auto waitsSoFar = [&] {
    std::lock_guard<std::mutex> g(lock);
    return waits;
  };
  auto waitForWaits = [&](size_t n) {
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (waitsSoFar().size() < n && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // More waits may have come in since the count was tested, so the list is cut to n. After a
    // timeout it is shorter, and the caller's comparison fails.
    std::vector<int32_t> w = waitsSoFar();
    if (w.size() > n) w.resize(n);
    return w;
  };
  // The first wait is start plus step, 10 + 10 = 20; each further one adds 10 until 100 holds it.
  // Together they take 740 ms, well within kWaitMs.
  const std::vector<int32_t> growing = {20, 30, 40, 50, 60, 70, 80, 90, 100, 100, 100};

  {
    SCOPED_TRACE("closes every link at once");
    FakeVendorScript script;
    script.closeOnAccept = true;
    FakeVendorDevice device(script);
    waits.clear();
    const LONG id = Add(device.Url());
    EXPECT_EQ(waitForWaits(growing.size()), growing);
    Delete(id);
  }
  {
    SCOPED_TRACE("nothing listens");
    // Bound but never listening: the port stays reserved for the test while connections to it are
    // refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    waits.clear();
    // The client connects to the port after the one in the URL, so one less is given to make it
    // hit the bound socket.
    const LONG id = Add("vnl://127.0.0.1:" + std::to_string(ntohs(a.sin_port) - 1) + "/mpeg4");
    EXPECT_EQ(waitForWaits(growing.size()), growing);
    // 111 is ECONNREFUSED on Linux.
    EXPECT_TRUE(log_.Contains("ERR 111: connect socket failed!"));
    Delete(id);
    ::close(fd);
  }
  {
    SCOPED_TRACE("accepts the login, then closes");
    FakeVendorScript script;
    script.closeAfterLogin = true;
    FakeVendorDevice device(script);
    waits.clear();
    const LONG id = Add(device.Url());
    // The login set the back-off back: the wait after each such link is the first one.
    EXPECT_EQ(waitForWaits(4), std::vector<int32_t>({20, 20, 20, 20}));
    Delete(id);
  }
}

// Not a test: a fake device for trying a host by hand (see the README).
}  // namespace
