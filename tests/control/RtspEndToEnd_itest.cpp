// The RTSP stream client inside the control, against brisca-test-camera on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "control/BriscaCtrl.h"
#include "control/WatchdogPass.h"
#include "control/include/brisca/BriscaEventSink.h"
#include "control/include/brisca/BriscaEvents.h"
#include "control/include/brisca/MediaConfig.h"
#include "control/streams/RtspStream.h"
#include "control/streams/Streamer.h"
#include "control/util/AgentPort.h"
#include "platform/registry.h"
#include "platform/tick.h"
#include "tests/support/fake_relay_agent.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_camera.h"

namespace {

using brisca::Bstr;
using brisca::ComPtr;
using brisca::test::TestCamera;

// One frame as ReadFrames() takes it from a ring. For video the tests expect flag 1 on a key frame
// and 0 otherwise, and for audio 1 on each frame; ts is in milliseconds.
struct Frame {
  std::vector<uint8_t> data;
  uint32_t flag = 0;
  double ts = 0;
};

// Holds both kinds of callback. For a network event id is the event code and block stays empty;
// for media id is the block type, text is the fixed word "media" and block is a copy of the bytes.
struct Event {
  LONG stream, id;
  std::string text;
  std::vector<uint8_t> block;
};

// Copies the text and bytes it is handed, so the tests can examine them long after the callback
// has returned. Entries stay in order of arrival, which the tests on the configuration blocks
// depend on.
class Sink : public CBriscaEventSink {
 public:
  void NetworkEvent(LONG s, LONG e, BSTR text, BYTE*) override { events.push_back({s, e, brisca::BstrToUtf8(text), {}}); }
  void MediaRecv(LONG s, LONG type, BYTE* p, LONG len) override {
    Event x{s, type, "media", {}};
    // A null or empty payload leaves the block empty; Block() then passes over it because the size
    // does not match.
    if (p && len > 0) x.block.assign(p, p + len);
    media.push_back(x);
  }
  std::vector<Event> events, media;
};

// Whether a test camera can run here at all.
bool HaveCamera() { return !TestCamera::BinaryPath().empty(); }

// Builds a control with a connected sink for each test and supplies the pump loop. Timings,
// watchdog and agent settings belong to the process rather than the control, so they are saved
// before a test changes them and put back afterwards; otherwise one test's 60 s back-off would
// slow down the next.
class RtspEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp() here, but TearDown() still runs, which is why that one checks ctrl_
    // before using it.
    if (!HaveCamera()) GTEST_SKIP() << "brisca-test-camera not built";
    brisca::RegUseMemoryStore();
    savedTimings_ = GetRtspStreamTimings();
    savedWatchdog_ = brisca::GetWatchdogTiming();
    savedAgent_ = GetAgentPortSettings();
    ASSERT_EQ(CBriscaCtrl::CreateInstance(nullptr, IID_IBriscaCtrl, ctrl_.put_void()), S_OK);
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(ctrl_->QueryInterface(IID_IConnectionPointContainer, cpc.put_void()), S_OK);
    ASSERT_EQ(cpc->FindConnectionPoint(DIID__IBriscaCtrlEvents, cp_.put()), S_OK);
    // The fixture keeps this reference for itself and gives it back with Release() in TearDown(),
    // after Unadvise().
    sink_ = new Sink;
    ASSERT_EQ(cp_->Advise(sink_, &cookie_), S_OK);
  }
  void TearDown() override {
    if (ctrl_) {
      LONG r = 0;
      // The order matters: streams stop first, then messages already in this thread's queue are
      // dispatched while the sink is still connected, and only then is the sink unadvised and
      // released.
      ctrl_->StopAll(&r);
      Pump(0);
      if (cp_) cp_->Unadvise(cookie_);
      if (sink_) sink_->Release();
      cp_ = nullptr;
      ctrl_ = nullptr;
    }
    SetRtspStreamTimings(savedTimings_);
    brisca::SetWatchdogTiming(savedWatchdog_);
    SetAgentPortSettings(savedAgent_);
  }

  // Adds a stream, registers reader 1 on it and makes it the current one, so that PumpUntil()
  // drains its rings from now on. A test that reads the rings itself must set stream_ back to 0
  // after the call.
  LONG AddEx(const std::string& url, const std::string& user = "", const std::string& pass = "") {
    Bstr u(url), us(user), p(pass);
    LONG id = 0;
    EXPECT_EQ(ctrl_->AddEx(u.get(), us.get(), p.get(), 1, &id), S_OK);
    EXPECT_GT(id, 0);
    LONG r = -1;
    // The reader number must be the one the ReadOne calls pass, here 1.
    EXPECT_EQ(ctrl_->RegisterReader(id, 1, &r), S_OK);
    EXPECT_EQ(r, 0);
    stream_ = id;
    return id;
  }

  // Dispatches what is queued on this thread and then sleeps; Pump(0) returns without sleeping.
  void Pump(int ms) {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  // Reads every frame queued for the current stream.
  void ReadFrames() {
    // One 8 MiB buffer is reused by all calls, since allocating it on each pass of the loop would
    // be costly. The frame is copied out before the next read overwrites it.
    static std::vector<uint8_t> buf(8 << 20);
    for (int audio = 0; audio < 2; ++audio) {
      for (;;) {
        // The sizes go in as capacities and may come back as lengths, so they are set afresh for
        // each read; a small frame would otherwise shrink the room offered to the next one.
        LONG size = static_cast<LONG>(buf.size()), extraSize = 16, r = 0;
        uint8_t extra[16] = {};
        if (audio)
          ctrl_->ReadOneAudioFrame(stream_, 1, buf.data(), &size, extra, &extraSize, &r);
        else
          ctrl_->ReadOneVideoFrame(stream_, 1, buf.data(), &size, extra, &extraSize, &r);
        // A non-zero result or an empty frame ends this kind, so video is drained first and then
        // audio.
        if (r != 0 || size <= 0) break;
        Frame f;
        f.data.assign(buf.begin(), buf.begin() + size);
        // The 16 extra bytes hold the flag in bytes 0 to 3 and the time as a double in bytes 8 to
        // 15. memcpy avoids reading a double through a byte array that may not be aligned for it.
        std::memcpy(&f.flag, extra, 4);
        std::memcpy(&f.ts, extra + 8, 8);
        (audio ? audio_ : video_).push_back(std::move(f));
      }
    }
  }

  // Pumps and reads until done() holds or timeoutMs pass; done()'s last answer.
  bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const uint64_t end = brisca::GetTickCount64() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
      Pump(0);
      // Rings are read before done() is asked, so conditions on video_ and audio_ see the newest
      // frames.
      if (stream_) ReadFrames();
      log_.Lines(0);
      if (done()) return true;
      // The deadline is checked after done(), so a condition that comes true in the last round
      // still counts, and a timeout of 0 still asks once.
      if (brisca::GetTickCount64() >= end) return false;
      Pump(10);
    }
  }

  std::vector<LONG> MediaTypes() const {
    std::vector<LONG> t;
    for (const Event& e : sink_->media) t.push_back(e.id);
    return t;
  }
  template <typename T>
  T Block(LONG type) const {
    // The last block of the type with exactly the size of T wins. If none matches, the result is
    // all zero, so a missing block or a changed struct layout shows up as failed expectations on
    // the fields.
    T b{};
    for (const Event& e : sink_->media)
      if (e.id == type && e.block.size() == sizeof b) std::memcpy(&b, e.block.data(), sizeof b);
    return b;
  }

  // Declared ahead of the control pointer, so the capture exists before the control and is
  // destroyed after it.
  brisca::test::LogCapture log_;
  ComPtr<IBriscaCtrl> ctrl_;
  ComPtr<IConnectionPoint> cp_;
  Sink* sink_ = nullptr;
  DWORD cookie_ = 0;
  // The stream PumpUntil() reads; 0 means it pumps messages without reading.
  LONG stream_ = 0;
  std::vector<Frame> video_, audio_;
  RtspStreamTimings savedTimings_;
  brisca::WatchdogTiming savedWatchdog_;
  AgentPortSettings savedAgent_;
};

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is dropped, so a caller has to judge by the text, and must add 2>&1 to
// see error messages.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

TEST_F(RtspEndToEnd, H264AndAacReachBothRingsWithConfigBlocksInOrder) {
  TestCamera cam;
  AddEx(cam.Url("/h264"));
  ASSERT_TRUE(PumpUntil([&] { return video_.size() >= 60 && audio_.size() >= 20; }, 20000))
      << "video " << video_.size() << " audio " << audio_.size();

  // Compares the whole list, so a repeated, missing or reordered block fails: video is 0, audio is
  // 1 and the combined block is 17.
  ASSERT_EQ(MediaTypes(), (std::vector<LONG>{0, 1, 17}));
  const auto v = Block<MEDIA_CONFIG_VIDEO>(0);
  const auto a = Block<MEDIA_CONFIG_AUDIO>(1);
  const auto both = Block<MEDIA_CONFIG_BOTH>(17);
  EXPECT_STREQ(v.szCodecName, "H264");
  EXPECT_EQ(v.nWidth, 1280u);
  EXPECT_EQ(v.nHeight, 720u);
  EXPECT_STREQ(a.szCodecName, "MPEG4-GENERIC");
  EXPECT_EQ(a.nSampleRate, 44100u);  // from the AAC configuration
  EXPECT_EQ(a.nChannels, 2u);
  EXPECT_STREQ(both.szLabel, "VarnelH264");
  EXPECT_EQ(both.bVideo, 1);
  EXPECT_EQ(both.bAudio, 1);

  const Frame& first = video_.front();
  ASSERT_GE(first.data.size(), 5u);
  // The ring delivers H.264 with start codes in front. The file written below relies on this:
  // frames joined end to end form a stream ffprobe can parse.
  EXPECT_EQ(std::vector<uint8_t>(first.data.begin(), first.data.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
  // Playback can begin only at a key frame, so the first one in the ring has to be marked as such.
  EXPECT_EQ(first.flag, 1u);
  // Pieces of one picture share its time. Two steps may differ: after the first picture, which
  // the library hands over without a time stamp, and where the times move over to the sender's
  // real time once its reports give it.
  int off = 0;
  // Times 0, 0, 40, 80 give steps 0, 40, 40, and none of them counts as off. The camera's 25
  // pictures a second make the 40 ms, with 1 ms allowed either way for rounding.
  for (size_t i = 1; i < video_.size(); ++i) {
    const double step = video_[i].ts - video_[i - 1].ts;
    if (step != 0 && (step < 39 || step > 41)) ++off;
  }
  EXPECT_LE(off, 2) << "video steps off 40 ms";
  // A time counted from the start of the session would be far below this bound.
  EXPECT_GT(first.ts, 1.6e12);  // wall-clock milliseconds
  for (const Frame& f : audio_) EXPECT_EQ(f.flag, 1u);

  brisca::test::TempDir dir;
  std::string bytes;
  for (const Frame& f : video_) bytes.append(reinterpret_cast<const char*>(f.data.data()), f.data.size());
  brisca::test::WriteFile(dir / "saved.h264", bytes);
  // ffprobe takes the size from the stream's own parameter sets, an independent check that they
  // reached the ring. If the tool cannot run, the shell's message lands in probe and is printed
  // with the failure.
  const std::string probe = RunCommand("ffprobe -v error -f h264 -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                                       (dir / "saved.h264") + "' 2>&1");
  EXPECT_NE(probe.find("h264,1280,720"), std::string::npos) << probe;

  LONG r = -1;
  ASSERT_EQ(ctrl_->Delete(stream_, &r), S_OK);
  EXPECT_EQ(r, 0);
  // The closing event may come after Delete() has returned, so the queue is pumped for up to 5 s.
  ASSERT_TRUE(PumpUntil([&] { return !sink_->events.empty(); }, 5000));
  EXPECT_EQ(sink_->events.back().id, static_cast<LONG>(NET_EVENT_CLOSED));
  EXPECT_EQ(sink_->events.back().text, "Closed");
  // The camera's own record shows that the session was ended with a request and not just by
  // dropping the socket.
  EXPECT_TRUE(cam.WaitForLine("request TEARDOWN /h264", 3000));
  EXPECT_TRUE(log_.Contains("Got a SDP description"));
}

// isKey decides from the payload whether a frame is a key frame, to be compared with the flag the
// ring reports.
struct PcmuCase {
  const char* mount;
  const char* videoCodec;
  std::function<bool(const Frame&)> isKey;
};

TEST_F(RtspEndToEnd, H265AndMpeg4WithPcmu) {
  // For MPEG-4 the top two bits after the VOP start code give the coding type, and 00 is intra:
  // 0x10 & 0xC0 is 0, a key frame, while 0x56 & 0xC0 is 0x40, a predicted one.
  const PcmuCase cases[] = {
      {"/h265", "H265",
       [](const Frame& f) { return IsH265KeyFrame(f.data.data(), static_cast<int32_t>(f.data.size())) == 1; }},
      {"/mpeg4", "MP4V-ES",
       [](const Frame& f) {
         // The first VOP (00 00 01 B6) is intra; a GOV header may stand in front of it.
         for (size_t i = 0; i + 4 < f.data.size(); ++i)
           if (f.data[i] == 0 && f.data[i + 1] == 0 && f.data[i + 2] == 1 && f.data[i + 3] == 0xB6)
             return (f.data[i + 4] & 0xC0) == 0;
         return false;
       }},
  };
  TestCamera cam;
  for (const PcmuCase& c : cases) {
    SCOPED_TRACE(c.mount);
    // Both rounds share one sink and one pair of lists. Left uncleared, the first round's frames
    // would satisfy the wait and its blocks would make six types instead of three.
    video_.clear();
    audio_.clear();
    sink_->media.clear();
    const LONG id = AddEx(cam.Url(c.mount));
    int keys = 0;
    ASSERT_TRUE(PumpUntil(
        [&] {
          // The lambda runs many times over the whole list, so the count starts again at zero;
          // adding on would count old frames twice.
          keys = 0;
          for (const Frame& f : video_) keys += f.flag ? 1 : 0;
          return video_.size() >= 60 && audio_.size() >= 10 && keys >= 1;
        },
        20000))
        << "video " << video_.size() << " audio " << audio_.size() << " keys " << keys;
    // Equality catches both a key frame left unmarked and an ordinary frame marked as key.
    for (const Frame& f : video_) EXPECT_EQ(f.flag == 1, c.isKey(f));
    // Rules out a stream in which each frame is marked as key.
    EXPECT_LT(keys, static_cast<int>(video_.size()));
    ASSERT_EQ(MediaTypes(), (std::vector<LONG>{0, 1, 17}));
    EXPECT_STREQ(Block<MEDIA_CONFIG_VIDEO>(0).szCodecName, c.videoCodec);
    const auto a = Block<MEDIA_CONFIG_AUDIO>(1);
    EXPECT_STREQ(a.szCodecName, "PCMU");
    EXPECT_EQ(a.nSampleRate, 8000u);
    EXPECT_EQ(a.nChannels, 1u);
    // 8000 samples a second of 8 bits on one channel make 64000 bits a second.
    EXPECT_EQ(a.nBitRate, 64000u);
    LONG r = -1;
    ctrl_->Delete(id, &r);
    stream_ = 0;
  }
}

TEST_F(RtspEndToEnd, BasicAndDigestWithAwkwardPassword) {
  // These characters have a meaning of their own inside a URL: pasted in unescaped, "@" would end
  // the credentials early and "%rd" is no valid escape. The password therefore travels as a
  // separate argument.
  const std::string password = "p@ss:w%rd/x";
  for (const char* auth : {"basic", "digest"}) {
    SCOPED_TRACE(auth);
    TestCamera cam({"--user", "viewer", "--password", password, "--auth", auth});
    // Without this the digest round would pass on frames left over from the basic round.
    video_.clear();
    const LONG id = AddEx(cam.Url("/h264"), "viewer", password);
    EXPECT_TRUE(PumpUntil([&] { return video_.size() >= 5; }, 20000));
    LONG r = -1;
    ctrl_->Delete(id, &r);
    stream_ = 0;
  }
}

// Host log callbacks: how many of the host's own marker lines each one got.
std::atomic<int> g_hostLinesA{0}, g_hostLinesB{0};
// Looks at the format string alone and never touches the argument list, which is enough because
// the marker is written in the format itself. The counters are atomic since FFmpeg may log from
// any of its threads.
void HostLogA(void*, int, const char* fmt, va_list) {
  if (fmt && std::strstr(fmt, "host marker")) ++g_hostLinesA;
}
void HostLogB(void*, int, const char* fmt, va_list) {
  if (fmt && std::strstr(fmt, "host marker")) ++g_hostLinesB;
}

// A host that uses FFmpeg itself keeps FFmpeg's log: its callback set before and after streams
// start gets its own lines, and every stream still delivers frames.
TEST_F(RtspEndToEnd, HostKeepsFfmpegsLogAndEveryStreamPlays) {
  // Puts FFmpeg's default callback back even when an ASSERT leaves the test early, so later tests
  // do not log into these counters.
  struct Restore {
    ~Restore() { av_log_set_callback(av_log_default_callback); }
  } restore;
  const int level = av_log_get_level();
  TestCamera cam;
  // Drains one stream's video and returns how many frames it held. The fixture's reader follows a
  // single stream, while this test has up to four playing at once.
  const auto frames = [&](LONG id) {
    static std::vector<uint8_t> buf(8 << 20);
    int n = 0;
    for (;;) {
      LONG size = static_cast<LONG>(buf.size()), extraSize = 16, r = -1;
      uint8_t extra[16] = {};
      ctrl_->ReadOneVideoFrame(id, 1, buf.data(), &size, extra, &extraSize, &r);
      if (r != 0) return n;
      ++n;
    }
  };
  std::map<LONG, int> got;
  const auto allPlay = [&] {
    // Totals grow from call to call, so the streams need not all have a frame in the same round.
    // Each one is drained before the check, which also keeps the rings from filling.
    for (auto& [id, n] : got) n += frames(id);
    return std::all_of(got.begin(), got.end(), [](const auto& g) { return g.second > 0; });
  };

  av_log_set_callback(HostLogA);
  got[AddEx(cam.Url("/h264"))] = 0;
  got[AddEx(cam.Url("/h265"))] = 0;
  stream_ = 0;  // read here, not by the fixture
  ASSERT_TRUE(PumpUntil(allPlay, 20000));
  av_log(nullptr, AV_LOG_ERROR, "host marker A\n");
  // Starting two streams must not have replaced the host's callback.
  EXPECT_EQ(g_hostLinesA.load(), 1);

  av_log_set_callback(HostLogB);
  got[AddEx(cam.Url("/mpeg4"))] = 0;
  got[AddEx(cam.Url("/h264"))] = 0;
  stream_ = 0;
  // Zeroing the totals makes the first two streams deliver again after the callback was changed,
  // besides the two new ones.
  for (auto& [id, n] : got) n = 0;
  EXPECT_TRUE(PumpUntil(allPlay, 20000));
  av_log(nullptr, AV_LOG_ERROR, "host marker B\n");
  EXPECT_EQ(g_hostLinesB.load(), 1);
  // Still 1, so marker B went to the new callback and not to the old one as well.
  EXPECT_EQ(g_hostLinesA.load(), 1);
  EXPECT_EQ(av_log_get_level(), level);
}

// The values of "check host:port,sleeptime=N" lines in the log, in order.
std::vector<uint32_t> CheckValues(const std::vector<std::string>& lines, const std::string& hostPort) {
  std::vector<uint32_t> v;
  // The comma closes the port number, so port 80 does not match a line about port 8080.
  const std::string key = "check " + hostPort + ",sleeptime=";
  for (const std::string& l : lines) {
    const size_t at = l.find(key);
    // stoul stops at the first character that is not a digit: a line ending in "sleeptime=25 ms"
    // yields 25.
    if (at != std::string::npos) v.push_back(static_cast<uint32_t>(std::stoul(l.substr(at + key.size()))));
  }
  return v;
}

TEST_F(RtspEndToEnd, WrongPasswordGivesNoFramesBacksOffAndStaysOutOfTheLog) {
  RtspStreamTimings t;
  t.backoff.startMs = 5000;  // any wait between attempts is at least 10 s
  SetRtspStreamTimings(t);
  const std::string secret = "Wr0ng@:%/Secret";
  TestCamera cam({"--user", "viewer", "--password", "right", "--auth", "digest"});
  const std::string url = cam.Url("/h264");
  AddEx(url, "viewer", secret);
  const std::string hostPort = "127.0.0.1:" + std::to_string(cam.port());
  ASSERT_TRUE(PumpUntil([&] { return log_.Contains("Failed to get a SDP description", 0); }, 15000));
  // The condition never holds, so this simply pumps for a full second and gives an early second
  // attempt time to show up in the log.
  PumpUntil([] { return false; }, 1000);
  EXPECT_TRUE(video_.empty());
  EXPECT_EQ(CheckValues(log_.Lines(0), hostPort).size(), 1u) << "the refused attempt is followed by a wait";
  for (const std::string& l : log_.Lines(0)) {
    // The two fragments are plain letters and digits, which percent-encoding leaves alone, so an
    // escaped form of the password in the log is caught too.
    EXPECT_EQ(l.find("Wr0ng"), std::string::npos) << l;
    EXPECT_EQ(l.find("Secret"), std::string::npos) << l;
  }
}

TEST_F(RtspEndToEnd, BackoffAgainstAClosedPortGrowsToItsCeiling) {
  RtspStreamTimings t;
  t.backoff = {5, 5, 5, 60, 5, 200};  // start, step, random, ceiling, probe add, probe limit
  t.waitStepMs = 1;
  SetRtspStreamTimings(t);
  // Held for the whole test: a port that was merely free could be taken by a parallel test.
  const brisca::test::ClosedLoopbackPort closed;
  const uint16_t port = closed.port();
  const std::string hostPort = "127.0.0.1:" + std::to_string(port);
  // No frames can come from a closed port, so this test calls the control directly and registers
  // no reader.
  stream_ = 0;
  Bstr u("rtsp://" + hostPort + "/x"), none("");
  LONG id = 0;
  ASSERT_EQ(ctrl_->AddEx(u.get(), none.get(), none.get(), 1, &id), S_OK);
  std::vector<uint32_t> v;
  ASSERT_TRUE(PumpUntil(
      [&] {
        v = CheckValues(log_.Lines(0), hostPort);
        // Sixteen values reach well past the growth. At the slowest, the waits go 10, 20, 30, 40,
        // 50, 60 and then stay at 60.
        return v.size() >= 16;
      },
      20000));
  const auto& b = t.backoff;
  // The first wait is start plus step plus a random part below 5: from 10 to 14.
  ASSERT_GE(v[0], b.startMs + b.stepMs);
  ASSERT_LT(v[0], b.startMs + b.stepMs + b.randomMs);
  for (size_t i = 1; i < v.size(); ++i) {
    SCOPED_TRACE(i);
    // With 30 before, the failed probe makes 35, and step and random part lead to a value from 40
    // to 44. The ceiling is compared before these are added, so 54 becomes 59 and then 64 to 68;
    // the next value falls back to 60.
    const uint32_t afterProbe = v[i - 1] + b.probeFailAddMs;  // each probe failed
    if (afterProbe < b.ceilingMs) {
      EXPECT_GE(v[i], afterProbe + b.stepMs);
      EXPECT_LT(v[i], afterProbe + b.stepMs + b.randomMs);
    } else {
      EXPECT_EQ(v[i], b.ceilingMs);
    }
  }
  EXPECT_EQ(v.back(), b.ceilingMs);
  EXPECT_TRUE(video_.empty());
}

// Streams started together draw their back-off jitter from generators of their own seeds.
TEST_F(RtspEndToEnd, StreamsStartedTogetherDrawDifferentJitter) {
  RtspStreamTimings t;
  // A random range of 500 spreads the first waits over 10 to 509, wide enough for equal draws to
  // be telling.
  t.backoff = {5, 5, 500, 10000, 5, 20000};
  t.waitStepMs = 1;
  SetRtspStreamTimings(t);
  // Each stream gets a port of its own, because the port is what tells their log lines apart.
  const brisca::test::ClosedLoopbackPort closed[4];
  std::vector<std::string> hostPorts;
  for (const auto& c : closed) {
    hostPorts.push_back("127.0.0.1:" + std::to_string(c.port()));
    Bstr u("rtsp://" + hostPorts.back() + "/x"), none("");
    LONG id = 0;
    ASSERT_EQ(ctrl_->AddEx(u.get(), none.get(), none.get(), 1, &id), S_OK);
  }
  std::vector<uint32_t> first;
  ASSERT_TRUE(PumpUntil(
      [&] {
        // A round that found values for only some of the ports leaves entries behind; they are
        // dropped before the next try.
        first.clear();
        const auto lines = log_.Lines(0);
        for (const std::string& hp : hostPorts) {
          const std::vector<uint32_t> v = CheckValues(lines, hp);
          if (v.empty()) return false;
          first.push_back(v[0]);
        }
        return true;
      },
      20000));
  // Four equal draws out of 500 would come once in 125 million runs.
  EXPECT_FALSE(std::all_of(first.begin(), first.end(), [&](uint32_t x) { return x == first[0]; }))
      << testing::PrintToString(first);
}

TEST_F(RtspEndToEnd, WatchdogRestartsAStalledStream) {
  // The short silence limit is in force only during the stall: a busy machine may take longer
  // than that to set a connection up, and the watchdog would then restart every attempt.
  brisca::WatchdogTiming w;
  w.passIntervalMs = 300;
  w.waitStepMs = 20;
  w.silenceMs = 120000;
  brisca::SetWatchdogTiming(w);
  TestCamera cam({"--stall-seconds", "5"});
  AddEx(cam.Url("/h264"));
  ASSERT_TRUE(PumpUntil([&] { return video_.size() >= 10; }, 30000));
  // From here 1 s of silence is too long, and the camera's 5 s stall exceeds it clearly.
  w.silenceMs = 1000;
  brisca::SetWatchdogTiming(w);
  ASSERT_TRUE(cam.Stall());
  // Lines up to this point belong to the first connection, whose own DESCRIBE would otherwise pass
  // for the restart.
  const size_t before = cam.Lines().size();
  auto seenAfterStall = [&](const std::string& what) {
    const auto lines = cam.Lines();
    for (size_t i = before; i < lines.size(); ++i)
      if (lines[i].find(what) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(PumpUntil([&] { return seenAfterStall("request TEARDOWN /h264"); }, 10000));
  ASSERT_TRUE(PumpUntil([&] { return seenAfterStall("request DESCRIBE /h264"); }, 10000));
  // The long limit returns before the wait for new frames, so that a slow reconnect is not cut off
  // in turn.
  w.silenceMs = 120000;
  brisca::SetWatchdogTiming(w);
  const size_t frames = video_.size();
  // Counts from the total at the restart, so frames from before the stall cannot satisfy it.
  EXPECT_TRUE(PumpUntil([&] { return video_.size() >= frames + 10; }, 30000)) << "frames did not resume";
  EXPECT_TRUE(log_.Contains("not recv buffer in 10 seconds"));
}

// Accepts RTSP connections, answers OPTIONS and never answers anything else.
class HungServer {
 public:
  HungServer() {
    // The socket is listening and port_ is filled in before the thread starts, so a client may
    // connect as soon as the constructor returns.
    fd_ = brisca::test::ListeningLoopbackSocket(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~HungServer() {
    // The thread uses these descriptors, so it is stopped and joined before they are closed. Its
    // poll wakes at least every 20 ms to look at the flag, which keeps the join short.
    stop_ = true;
    thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  bool describeSeen() const { return describe_.load(); }
  std::string firstRequest() {
    std::lock_guard<std::mutex> lock(lock_);
    return first_;
  }

 private:
  void Run() {
    // TCP keeps no request boundaries: one read may bring half a header or two requests at once.
    // What is not yet complete waits here for the next read.
    std::string pending;
    while (!stop_) {
      // Rebuilt on each turn, with the listener at index 0 and the clients after it. A client
      // accepted in this turn is not in the list yet and gets its first read in the next one.
      std::vector<pollfd> p{{fd_, POLLIN, 0}};
      for (int c : clients_) p.push_back({c, POLLIN, 0});
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients_.push_back(c);
      }
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        char buf[4096];
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        pending.append(buf, static_cast<size_t>(n));
        size_t end;
        // A blank line ends a request's header: "OPTIONS ...", "CSeq: 2" and the blank line are
        // cut off as one request, and whatever follows stays in pending.
        while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
          const std::string req = pending.substr(0, end);
          pending.erase(0, end + 4);
          {
            std::lock_guard<std::mutex> lock(lock_);
            if (first_.empty()) first_ = req;
          }
          if (req.rfind("OPTIONS", 0) == 0) {
            std::smatch m;
            std::string cseq = "1";
            // RTSP pairs replies with requests by this number, so the client's own value is sent
            // back.
            if (std::regex_search(req, m, std::regex("CSeq: *([0-9]+)"))) cseq = m[1];
            const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nPublic: DESCRIBE, SETUP, PLAY\r\n\r\n";
            ::send(p[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          } else if (req.rfind("DESCRIBE", 0) == 0) {
            // Noted but left without a reply; this is the hang the test needs. The flag is atomic
            // because the test thread polls it.
            describe_ = true;
          }
        }
      }
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> describe_{false};
  std::mutex lock_;
  std::string first_;
  std::vector<int> clients_;
  std::thread thread_;
};

TEST_F(RtspEndToEnd, DeleteDuringAHungDescribeReturnsPromptly) {
  HungServer server;
  const LONG id = AddEx("rtsp://127.0.0.1:" + std::to_string(server.port()) + "/hung");
  ASSERT_TRUE(PumpUntil([&] { return server.describeSeen(); }, 10000));
  Pump(100);  // the DESCRIBE is now unanswered
  const auto start = std::chrono::steady_clock::now();
  LONG r = -1;
  ASSERT_EQ(ctrl_->Delete(id, &r), S_OK);  // a client without a working stop would hang here
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(r, 0);
  std::cout << "Delete during a hung DESCRIBE took " << ms.count() << " ms\n";
  RecordProperty("delete_ms", static_cast<int>(ms.count()));
  const std::string first = server.firstRequest();
  // rfind with position 0 tests for a prefix. The first request the server saw is a DESCRIBE, so
  // the probe sends no OPTIONS ahead of it.
  EXPECT_EQ(first.rfind("DESCRIBE rtsp://127.0.0.1:", 0), 0u) << first;  // on the probe's connection
  EXPECT_NE(first.find("User-Agent: " + RtspUserAgent()), std::string::npos) << first;
  EXPECT_EQ(RtspUserAgent().rfind("VARNEL RTSP Client (Lavf", 0), 0u);
  stream_ = 0;
}

TEST_F(RtspEndToEnd, ClipEndsWithByeAndTheNextAttemptFollowsAtOnce) {
  RtspStreamTimings t;
  t.backoff.startMs = 60000;  // a back-off wait would outlast the test
  SetRtspStreamTimings(t);
  brisca::WatchdogTiming w;
  w.silenceMs = 120000;  // only the BYE may end the connection
  brisca::SetWatchdogTiming(w);
  TestCamera cam;
  AddEx(cam.Url("/clip"));
  ASSERT_TRUE(PumpUntil([&] { return video_.size() >= 10; }, 20000));
  ASSERT_TRUE(PumpUntil([&] { return log_.Contains("stream ended", 0); }, 15000));
  // Two DESCRIBEs a connection: the probe's and the session's.
  EXPECT_TRUE(PumpUntil([&] { return cam.CountLines("request DESCRIBE /clip") >= 3; }, 8000));
}

TEST_F(RtspEndToEnd, AgentPortIsReleasedOnlyAfterTheConnectionEnded) {
  brisca::test::FakeRelayAgent agent;
  // A TCP listener stands in for the agent's port; each accepted connection notes how many
  // datagrams the agent had received by then, then is closed.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 8);
  // The port was bound as 0, which lets the system choose a free one; getsockname reads it back
  // for the agent's reply.
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  brisca::test::FakeAgentReply reply;
  reply.localPort = ntohs(a.sin_port);
  agent.SetReply(reply);
  SetAgentPortSettings({agent.port(), 500});
  RtspStreamTimings t;
  t.localAddressProbe = "127.0.0.1";
  // Long enough to keep a second attempt out of the test, so exactly one accepted connection is
  // expected.
  t.backoff.startMs = 60000;
  SetRtspStreamTimings(t);

  // Written by the acceptor thread and read after its join, so it needs no lock.
  std::vector<size_t> seenAtAccept;
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Taken before the connection is closed: 1 means just the open request had arrived, while 2
      // would mean the port was released with the connection still up.
      seenAtAccept.push_back(agent.Received().size());
      ::close(c);
    }
  });
  Bstr serial("SN1"), name("live"), user("u"), pass("p");
  LONG id = 0;
  ASSERT_EQ(ctrl_->AddRemote(serial.get(), 554, name.get(), user.get(), pass.get(), 1, &id), S_OK);
  ASSERT_GT(id, 0);
  // Waits up to 10 s for both datagrams, the open and the release, while the acceptor keeps
  // running to record any further connection.
  const auto got = agent.Received(2, 10000);
  stop = true;
  acceptor.join();
  ::close(lfd);
  // The probe's connection carries the DESCRIBE; closed at once, it ends the attempt.
  EXPECT_EQ(seenAtAccept, (std::vector<size_t>{1u}));  // only the open request by then
  ASSERT_GE(got.size(), 2u);
  // The first byte of a datagram names the request. The cast is there because a plain char may be
  // signed and would then compare wrongly for values above 127.
  EXPECT_EQ(static_cast<uint8_t>(got[0][0]), kAgentOpenPort);
  EXPECT_EQ(static_cast<uint8_t>(got[1][0]), kAgentReleasePort);
}

}  // namespace
