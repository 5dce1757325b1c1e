// The P2P stream client through the control's add path, over a scripted engine whose session is
// a fake device: engine start, login and stream start, frames into the rings, the P2P events,
// bad packets and cut writes, the watchdog's restart, PTZ replies and talk-back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control/BriscaCtrl.h"
#include "control/WatchdogPass.h"
#include "control/include/brisca/BriscaEventSink.h"
#include "control/include/brisca/BriscaEvents.h"
#include "control/streams/P2PStream.h"
#include "control/util/OutputRingBuffer.h"
#include "control/util/P2PServerAccount.h"
#include "control/util/VendorNumber.h"
#include "platform/audio.h"
#include "platform/registry.h"
#include "tests/support/control_fixture.h"
#include "tests/support/fake_p2p_monitor.h"
#include "tests/support/fake_vendor_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/ring_frames.h"

namespace {

using brisca::Bstr;
using brisca::ComPtr;
using brisca::test::FakeP2PMonitor;
using brisca::test::FakeP2PPacket;
using brisca::test::FakeP2PScript;
using brisca::test::VnlLinkHeader;
using brisca::test::VnlLinkPacket;
using brisca::test::VnlMediaFrame;
using brisca::test::VnlMessage;
using brisca::test::Stamps;
using Clock = std::chrono::steady_clock;

// The fixture and TakeFrames both read the rings under this id, so the two must stay the same.
constexpr int32_t kReader = 3;
constexpr int kWaitMs = 5000;
const std::string kUrl = "p2p://CAM42@127.0.0.1:7000/live#relay-a,relay-b";

// Short pauses let several retries fit into kWaitMs: five unanswered logins, for example, take
// about 5 x 40 ms before the session is given up.
P2PTiming FastTiming() {
  P2PTiming t;
  t.eventWaitMs = 10;
  t.initRetryStepMs = 10;
  t.openRetryStepMs = 10;
  t.loginRetryMs = 40;
  // The one long value. After the first heartbeat no other goes out during a test, so
  // Packets().back() is the packet the test itself caused. A test that needs more heartbeats
  // lowers it before it adds its stream.
  t.heartbeatMs = 60000;
  t.idlePauseMs = 5;
  t.offlinePauseMs = 5;
  t.waitStepMs = 5;
  t.allocRetryMs = 1;
  return t;
}

// An Annex B start code, the byte 0x65, then the kind and the time in digits, so that frames
// differ in content: Video(1, 1000) ends in "11000". The explicit length 5 keeps the zero bytes,
// at which a plain C string would end. The byte 0x65 is there for both kinds, so the key flag has
// to come from the frame header's kind.
std::string Video(uint8_t kind, uint32_t ts) { return std::string("\0\0\0\1\x65", 5) + char('0' + kind) + std::to_string(ts); }
// Kind 1 is a key frame and kind 0 a frame that depends on one; kind 2 below is audio. The result
// is a full link packet, ready for Send.
std::string VideoPacket(uint8_t kind, uint32_t ts) { return VnlLinkPacket(VnlMediaFrame(kind, ts, Video(kind, ts))); }
std::string AudioPacket(uint32_t ts) { return VnlLinkPacket(VnlMediaFrame(2, ts, std::string(24, 'a'))); }

using Frame = brisca::test::RingFrame;

// Runs a real CP2PStream behind the control's own add path. SetUp swaps in the fake engine's
// function table and a factory that builds the client with timing_; each test then creates a
// FakeP2PMonitor with the replies it needs, adds a stream, and looks at packets, rings, events and
// log.
class P2PStreamTest : public brisca::test::ControlFixture {
 protected:
  P2PStreamTest() : ControlFixture(kReader, kWaitMs) {}
  void SetUp() override {
    ControlFixture::SetUp();
    brisca::SetP2PServerAccount({"p2p-user", "s3cret-p2p"});
    brisca::SetP2PMonitorApi(&FakeP2PMonitor::Api());
    // The factory reads timing_ when a stream is added, not here, so a test may still change it in
    // its body as long as it does so before Add.
    impl()->SetStreamClientFactory([this](const brisca::StreamClientRequest& r) -> std::unique_ptr<CStreamer> {
      return std::make_unique<CP2PStream>(r.streamId, r.entry, timing_);
    });
  }
  void TearDown() override {
    ControlFixture::TearDown();
    brisca::SetP2PMonitorApi(nullptr);
    // The capture settings are set through a free function and not on the control, so they would
    // outlast the test that chose a synthetic source if they were not emptied here.
    brisca::SetAudioCaptureSettings({});
  }
  // Hides the fixture's Add to supply defaults. The login packet is compared against "admin" and
  // "pw", so a change here must be made there too.
  LONG Add(const std::string& url = kUrl, const std::string& user = "admin", const std::string& pass = "pw") {
    return ControlFixture::Add(url, user, pass);
  }
  // The cast holds because the factory set in SetUp builds nothing but CP2PStream. The entry owns
  // the client, so the pointer must not be kept past Delete.
  CP2PStream* Client(LONG id) { return static_cast<CP2PStream*>(Entry(id)->pStreamer.get()); }
  // Returns the control's result code, not the HRESULT: 0 for accepted, -1 for a text that is too
  // long. ret starts at 1 so that a call that leaves it untouched cannot pass for success. A 0
  // does not mean the command reached the device; the write happens later and may still fail.
  LONG Ptz(LONG id, const std::string& text) {
    Bstr t(text);
    LONG ret = 1;
    EXPECT_EQ(ctrl_->WritePTZString(id, t.get(), &ret), S_OK);
    return ret;
  }
  // Asks for talk-back with 1 and withdraws it with 0. The result is 0 or one of the kTalk codes,
  // which the client decides by its own state before the device is asked.
  LONG Audio(LONG id, LONG on) {
    LONG ret = 1;
    EXPECT_EQ(ctrl_->SetAudioOn(id, on, &ret), S_OK);
    return ret;
  }

  // A logged-in, streaming stream whose first heartbeat went out: the device's replies to all
  // the client sent by itself are queued, so what the test sends next comes after them.
  LONG AddStreaming(FakeP2PMonitor& engine, const std::string& url = kUrl) {
    const size_t media = MediaTypes().size();  // earlier streams of the test count too
    const LONG id = Add(url);
    // These are EXPECT and not ASSERT because ASSERT returns without a value, which a function
    // returning LONG does not allow. After a failed wait the test therefore goes on with the id.
    EXPECT_TRUE(engine.WaitForCode("CMD_STREAM_START"));
    EXPECT_TRUE(engine.WaitForCode("CMD_HEARTBEAT"));
    // A stream announces three media types (0, 1 and 17). If an earlier stream has left 3 in the
    // list, this waits until there are 6.
    EXPECT_TRUE(PumpUntil([&] { return MediaTypes().size() >= media + 3; }));
    return id;
  }

  // May return fewer frames than asked for when they do not come in time, so callers compare the
  // size or the whole list of times.
  static std::vector<Frame> TakeFrames(COutputRingBuffer* ring, size_t count) {
    return brisca::test::TakeFrames(ring, kReader, count, kWaitMs);
  }

  // One capture spans the whole test, so in tests that loop over cases the lines of earlier cases
  // are still in it.
  brisca::test::LogCapture log_;
  P2PTiming timing_ = FastTiming();
};

// The layout of the P2P status texts: the event id, the URL with the device id, then a fixed
// sentence, each ended by CRLF. The id is repeated inside the text, so it has to agree with the
// event's own number.
std::string StatusText(int id, const std::string& fixed) {
  return std::to_string(id) + "\r\n" + kUrl + ":CAM42\r\n" + fixed + "\r\n";
}

TEST_F(P2PStreamTest, StartsAnEngineLogsInAndDeliversFrames) {
  FakeP2PScript script;
  // The info fields are fixed character arrays, hence strcpy. Their values come back in the
  // connect info text checked further down.
  std::strcpy(script.info.szPeer, "_CLT_1A_me");
  std::strcpy(script.info.szAddrPub, "1.2.3.4:5");
  std::strcpy(script.info.szAddrPriv, "10.0.0.2:6");
  script.info.uType = 3;
  FakeP2PMonitor engine(script);
  // Must come before the stream is added, because the login packet carries the number as VendorId.
  brisca::SetVendorNumber(u"V9");
  // The "-2" after "live" is a channel suffix. It goes out counted from zero, as ChannelId="1",
  // and is cut from the URL that the events quote.
  const LONG id = AddStreaming(engine, "p2p://CAM42@127.0.0.1:7000/live-2#relay-a,relay-b");

  const std::vector<brisca::test::FakeP2PInit> inits = engine.Inits();
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].mode, MV_MODE_CLIENT);
  EXPECT_EQ(inits[0].user, "p2p-user");
  EXPECT_EQ(inits[0].password, "s3cret-p2p");
  EXPECT_EQ(inits[0].server, "127.0.0.1:7000");
  EXPECT_EQ(inits[0].relayList, "relay-a,relay-b");
  const MV_INIT_PARAM& p = inits[0].param;
  // Compared as one list so that a mismatch shows all seven values together. Only the second
  // buffer size and the session drop time differ from zero.
  EXPECT_EQ(std::vector<uint32_t>({p.uBufSize[0], p.uBufSize[1], p.uBufSize[2], p.uBufSize[3], p.uSessDrop,
                                   p.uTryTimeout, p.uParam}),
            std::vector<uint32_t>({0, 2048, 0, 0, 30, 0, 0}));
  EXPECT_TRUE(inits[0].hasLog);

  const std::vector<FakeP2PPacket> packets = engine.Packets();
  // The login is first and the stream start second, since the client sends nothing ahead of the
  // login. More packets may follow, such as the heartbeat, so only a minimum is asked for.
  ASSERT_GE(packets.size(), 2u);
  EXPECT_EQ(packets[0].body, VnlMessage("USER_AUTH_MESSAGE", "CMD_USER_AUTH", "0",
                                        "<USER_AUTH_PARAM\nUsername=\"admin\"\nPassword=\"pw\"\nAuthMethod=\"1\"/>\n"
                                        "<VENDOR_PARAM VendorId=\"V9\"/>"));
  EXPECT_NE(packets[1].body.find("<STREAM_START_PARAM\nChannelId=\"1\"\nVideoStream=\"0\"\nAudioEnable=\"1\"\nUseTcp=\"1\"\n/>"),
            std::string::npos);
  EXPECT_EQ(Client(id)->GetLinkState(), CP2PStream::kLinkStreaming);
  EXPECT_EQ(Client(id)->DevId(), "CAM42");

  // The engine's own info and the server's loss reach the host as status events.
  engine.PostEvent(MV_EVENT_INFO);
  // Losing the server does not end the session: the frames sent below still arrive on it, and the
  // single close counted at the end is the one Delete causes.
  engine.PostEvent(MV_EVENT_LOGOUT);
  // The events come in the order they were posted, so waiting for the second covers the connect
  // info as well.
  ASSERT_TRUE(PumpUntilEvent(NET_EVENT_P2P_SERVER_LOST));
  EXPECT_EQ(TextOf(NET_EVENT_P2P_CONNECT_INFO),
            "devid=CAM42&p2ptype=3&peeid=_CLT_1A_me&addrPub=1.2.3.4:5&addrPrive=10.0.0.2:6");
  const std::string url2 = kUrl;  // without the channel suffix
  EXPECT_EQ(TextOf(NET_EVENT_P2P_SERVER_LOGIN), "63\r\n" + url2 + ":CAM42\r\n登录P2P服务器成功!\r\n");
  EXPECT_EQ(TextOf(NET_EVENT_P2P_CONNECTED), "66\r\n" + url2 + ":CAM42\r\n连接设备成功!\r\n");
  EXPECT_EQ(TextOf(NET_EVENT_P2P_SERVER_LOST), "64\r\n" + url2 + ":CAM42\r\nP2P服务器掉线!\r\n");
  EXPECT_EQ(TextOf(NET_EVENT_LOGIN_OK), "login ok");
  EXPECT_EQ(TextOf(NET_EVENT_DEVICE_LOGIN_OK), "login device " + url2 + " ok");
  EXPECT_EQ(MediaTypes(), std::vector<LONG>({0, 1, 17}));

  // Audio ahead of the first video frame is lost; packets in one message, split or whole.
  engine.Send(AudioPacket(5) + VideoPacket(1, 1000));
  // SendPacket adds the link header itself, while Send passes raw bytes on and needs packets that
  // are already wrapped.
  engine.SendPacket(VnlMediaFrame(2, 1010, std::string(24, 'a')));
  // The first 11 bytes travel alone and the rest arrives joined to an audio packet. The client
  // therefore has to keep a partial packet between reads and also find two packets in one read.
  engine.Send(VideoPacket(0, 1040).substr(0, 11));
  engine.Send(VideoPacket(0, 1040).substr(11) + AudioPacket(1050));
  BRISCA_ENTRY* e = Entry(id);
  const std::vector<Frame> video = TakeFrames(e->pVideoOutputRingBuffer.get(), 2);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0].data, Video(1, 1000));
  // The flag is compared whole here, not just its lowest bit: 1 for kind 1 and 0 for kind 0.
  EXPECT_EQ(video[0].flag, 1u);
  EXPECT_EQ(video[1].flag, 0u);
  EXPECT_EQ(Stamps(video), std::vector<double>({1000, 1040}));
  const std::vector<Frame> sound = TakeFrames(e->pAudioOutputRingBuffer.get(), 2);
  EXPECT_EQ(Stamps(sound), std::vector<double>({1010, 1050}));

  // Alarms reach the host one event per item; device uploads are refused.
  engine.SendPacket(VnlMessage("ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", "0",
                               "<ALARM_REPORT_PARAM><ALARM_ITEM><ALARM_INFO Alarm_code=\"10\"/></ALARM_ITEM>"
                               "<ALARM_ITEM><ALARM_INFO Alarm_code=\"11\"/></ALARM_ITEM></ALARM_REPORT_PARAM>"));
  engine.SendPacket(VnlMessage("MEDIA_DATA_MESSAGE", "1", "0", "<POS StartPos=\"0\" DataLen=\"4\"/>"));
  // One report with two items has to give two events, so the wait is for a count of 2.
  ASSERT_TRUE(PumpUntilEvent(NET_EVENT_ALARM, 2));
  EXPECT_EQ(TextOf(NET_EVENT_ALARM), "alarm item");
  EXPECT_TRUE(log_.Contains("not allow type 1 (upload data) from ipc"));

  Delete(id);
  // No wait is needed for the next three checks: Delete returns only after the stream has sent its
  // stop, closed the session and cleaned up the engine.
  EXPECT_EQ(engine.Packets().back().body,
            VnlMessage("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP", "0", "<STREAM_STOP_PARAM\nStreamID=\"77\"\nUseTcp=\"1\"\n/>"));
  EXPECT_EQ(engine.Closes(), 1);
  EXPECT_EQ(engine.Cleanups(), 1);
  // The event was raised during Delete but reaches the test only through the pump.
  ASSERT_TRUE(PumpUntilEvent(NET_EVENT_P2P_LOGOUT));
  EXPECT_EQ(TextOf(NET_EVENT_P2P_LOGOUT), "logout device " + url2);
  // The engine was given this password in clear, as checked above, but it must not turn up in the
  // log.
  EXPECT_FALSE(log_.Contains("s3cret-p2p", 100));
}


TEST_F(P2PStreamTest, BadPacketsAreSkippedOrCloseAndReopenTheSession) {
  // A key frame at time 1 and a dependent frame at time 2. Either both arrive or the client lost
  // its place in the byte stream.
  const std::string good = VideoPacket(1, 1) + VideoPacket(0, 2);
  struct Case {
    const char* name;
    std::string bytes;
    // True where the client can no longer tell where the next packet starts, or has no room for
    // it. Garbage can be skipped up to the next magic, and a bad frame in a sound packet can be
    // dropped alone, so those two keep the session.
    bool reopens;
    // In the garbage case the flag is four of the 'g' bytes, 0x67 each, read where the magic
    // should be. In the bad frame case the header claims 100 data bytes but only the three of
    // "abc" follow.
    const char* log;
  } cases[] = {
      {"garbage before the magic", std::string(300, 'g') + good, false, "recv bad flag = 67676767. recv_buf_offset="},
      {"data length beyond the body", VnlLinkPacket(VnlMediaFrame(1, 9, "abc", 100)) + good, false,
       "bad media frame dropped, len=19, data len=100"},
      {"body length -1", VnlLinkHeader(-1) + good, true, "bad packet, body length=-1, close session!"},
      {"body longer than the buffer can hold", VnlLinkHeader(2097145) + good, true,
       "bad packet, body length=2097145, close session!"},
      {"message longer than the room left", std::string(2097153, 'x'), true, "mvRead failed, error code=-6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeP2PMonitor engine;
    const LONG id = AddStreaming(engine);
    engine.Send(c.bytes);
    if (c.reopens) {
      // The buffer starts empty in the new session: what followed the bad header is gone.
      ASSERT_TRUE(engine.WaitForCode("CMD_STREAM_START", 2));
      EXPECT_EQ(engine.Closes(), 1);
      // Sessions are counted from 1, so the newest packet belonging to session 2 shows that the
      // client really moved to a new one. The second login below goes with it.
      EXPECT_EQ(engine.Packets().back().session, 2);
      EXPECT_EQ(engine.CountCode("CMD_USER_AUTH"), 2u);
      engine.Send(good);
    }
    // Both kinds of case end in the same check. Where the session stayed, these are the frames
    // that followed the bad bytes; where it was reopened, they are the ones sent again just above.
    EXPECT_EQ(Stamps(TakeFrames(Entry(id)->pVideoOutputRingBuffer.get(), 2)), std::vector<double>({1, 2}));
    EXPECT_TRUE(log_.Contains(c.log)) << c.log;
    // The stream calls into the fake engine, which is local to this loop body, so the stream has
    // to go first.
    Delete(id);
  }
}

TEST_F(P2PStreamTest, TheReceiveBufferStartsEmptyInEverySession) {
  const std::string good = VideoPacket(1, 1) + VideoPacket(0, 2);
  for (const uint32_t event : {MV_EVENT_CLOSE, MV_EVENT_OFFLINE}) {
    SCOPED_TRACE(event);
    FakeP2PMonitor engine;
    const LONG id = AddStreaming(engine);
    // Read before the event is posted, because the client may have reopened by the time the next
    // statement runs.
    const int opens = engine.Opens();
    // Had these bytes stayed in the buffer, the new session's data would be taken for the rest of
    // the cut packet, and the key frame at time 1 would be swallowed.
    engine.Send(VideoPacket(1, 9).substr(0, 20));  // a packet that never ends
    engine.Send(VnlLinkPacket(VnlMessage("VNL_HEARTBEAT_MESSAGE", "CMD_HEARTBEAT", "0", "")).substr(0, 6));
    ASSERT_TRUE(engine.WaitFor([&] { return engine.QueuedToClient() == 0; }));  // the client holds them
    engine.PostEvent(event);
    ASSERT_TRUE(engine.WaitFor([&] { return engine.Opens() > opens; }));
    if (event == MV_EVENT_CLOSE) {
      ASSERT_TRUE(engine.WaitForCode("CMD_STREAM_START", 2));
    }
    engine.Send(good);
    EXPECT_EQ(Stamps(TakeFrames(Entry(id)->pVideoOutputRingBuffer.get(), 2)), std::vector<double>({1, 2}));
    Delete(id);
  }
}

// After any break the client can see, the host gets nothing before the next key frame: not the
// rest of a picture group, not audio.
TEST_F(P2PStreamTest, AfterABreakTheHostGetsAKeyFrameFirst) {
  struct Case {
    const char* name;
    // Null where the lead-in bytes are the break themselves. Otherwise it must return only once
    // the client has noticed the break, or the frames sent next could still count as part of the
    // old run.
    std::function<void(FakeP2PMonitor&, LONG)> brk;
    std::string leadIn;  // sent with the frames, ahead of them
  };
  // A failed ASSERT in here leaves only the lambda. The test body goes on and fails at its own
  // checks.
  auto reopened = [](FakeP2PMonitor& engine, uint32_t event) {
    const int opens = engine.Opens();
    engine.PostEvent(event);
    ASSERT_TRUE(engine.WaitFor([&] { return engine.Opens() > opens; }));
    if (event == MV_EVENT_CLOSE) {
      ASSERT_TRUE(engine.WaitForCode("CMD_STREAM_START", 2));
    }
  };
  const Case cases[] = {
      {"session closed", [&](FakeP2PMonitor& e, LONG) { reopened(e, MV_EVENT_CLOSE); }, ""},
      {"device off line", [&](FakeP2PMonitor& e, LONG) { reopened(e, MV_EVENT_OFFLINE); }, ""},
      {"bytes skipped", nullptr, std::string(40, 'g')},
      {"bad frame dropped", nullptr, VnlLinkPacket(VnlMediaFrame(0, 9, "abc", 100))},
      {"write refused",
       [&](FakeP2PMonitor& e, LONG id) {
         // Refused at the magic, nothing of the packet has gone out, so the session stays open.
         // The client still treats it as a break and holds frames back until a key frame.
         e.FailNextWrite(FakeP2PMonitor::Part::kMagic, MV_ERROR_NOCONNECT);
         EXPECT_EQ(Ptz(id, "<PTZ_PARAM Cmd=\"left\"/>"), 0);
         // Ptz returns before the write is tried, so the log line is what tells that the refusal
         // has happened.
         ASSERT_TRUE(e.WaitFor([&] { return log_.Contains("mvWrite flag failed. ret=-11"); }));
       },
       ""},
      {"write cut",
       [&](FakeP2PMonitor& e, LONG id) {
         // By the time the body fails the magic and the length are already out, so the device
         // would read the next packet as the missing body. Only a new session puts the two back in
         // step.
         e.FailNextWrite(FakeP2PMonitor::Part::kBody, MV_ERROR_WOULDBLOCK);
         EXPECT_EQ(Ptz(id, "<PTZ_PARAM Cmd=\"left\"/>"), 0);
         ASSERT_TRUE(e.WaitForCode("CMD_STREAM_START", 2));
       },
       ""},
  };
  // The log is shared by all cases, so the expected number of resume lines grows by one with each
  // case.
  int resumed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeP2PMonitor engine;
    const LONG id = AddStreaming(engine);
    BRISCA_ENTRY* e = Entry(id);
    // Mid-way through a picture group when the break comes.
    engine.Send(VideoPacket(1, 1000) + AudioPacket(1000) + VideoPacket(0, 1040) + AudioPacket(1040));
    // Taking all four frames empties the rings, so whatever is read after the break was delivered
    // after it.
    ASSERT_EQ(Stamps(TakeFrames(e->pVideoOutputRingBuffer.get(), 2)), std::vector<double>({1000, 1040}));
    ASSERT_EQ(Stamps(TakeFrames(e->pAudioOutputRingBuffer.get(), 2)), std::vector<double>({1000, 1040}));
    if (c.brk) c.brk(engine, id);
    // Video 1120, audio 1120 and video 1160 come before the key frame at 2000, which makes the
    // three dropped frames the log line names. The bad bytes or the bad frame of a lead-in are not
    // counted among them.
    engine.Send(c.leadIn + VideoPacket(0, 1120) + AudioPacket(1120) + VideoPacket(0, 1160) + VideoPacket(1, 2000) +
                AudioPacket(2000) + VideoPacket(0, 2040) + AudioPacket(2040));
    EXPECT_EQ(Stamps(TakeFrames(e->pVideoOutputRingBuffer.get(), 2)), std::vector<double>({2000, 2040}));
    EXPECT_EQ(Stamps(TakeFrames(e->pAudioOutputRingBuffer.get(), 2)), std::vector<double>({2000, 2040}));
    EXPECT_EQ(log_.CountContaining("stream goes on at a key frame, 3 frames dropped before it"), ++resumed);
    Delete(id);
  }
}

// Frames of an ended session that the host has not read yet, or that a ring holds back until a
// second one comes, never reach it once a new session has begun.
TEST_F(P2PStreamTest, FramesOfAnEndedSessionNeverFollowANewOne) {
  // "Unread" leaves whole frames waiting in the rings. "Held back" leaves a single frame of each
  // kind, which the ring does not hand out until another follows it.
  for (const bool heldBack : {false, true}) {
    SCOPED_TRACE(heldBack ? "held back" : "unread");
    FakeP2PMonitor engine;
    const LONG id = AddStreaming(engine);
    BRISCA_ENTRY* e = Entry(id);
    engine.Send(VideoPacket(1, 1000) + AudioPacket(1000) + VideoPacket(0, 1040) + AudioPacket(1040));
    if (heldBack) {
      // Read up to the end, so that the ring holds back the next frame of each kind alone.
      ASSERT_EQ(TakeFrames(e->pVideoOutputRingBuffer.get(), 3).size(), 2u);
      ASSERT_EQ(TakeFrames(e->pAudioOutputRingBuffer.get(), 3).size(), 2u);
      engine.Send(VideoPacket(0, 1080) + AudioPacket(1080));
    }
    ASSERT_TRUE(engine.WaitFor([&] { return engine.QueuedToClient() == 0; }));
    // An empty queue only shows that the client took the bytes. A used slot shows that a frame has
    // got into the audio ring, so there is something old to discard when the session ends.
    ASSERT_TRUE(PumpUntil([&] { return e->pAudioOutputRingBuffer->GetFreeCount() < kOutputRingSlotCount; }));
    const int opens = engine.Opens();
    engine.PostEvent(MV_EVENT_CLOSE);
    ASSERT_TRUE(engine.WaitFor([&] { return engine.Opens() > opens; }));
    ASSERT_TRUE(engine.WaitForCode("CMD_STREAM_START", 2));
    // If the old frames survived, the lists below would begin with 1000 or 1080 and not with 2000.
    engine.Send(VideoPacket(1, 2000) + AudioPacket(2000) + VideoPacket(0, 2040) + AudioPacket(2040));
    EXPECT_EQ(Stamps(TakeFrames(e->pVideoOutputRingBuffer.get(), 2)), std::vector<double>({2000, 2040}));
    EXPECT_EQ(Stamps(TakeFrames(e->pAudioOutputRingBuffer.get(), 2)), std::vector<double>({2000, 2040}));
    Delete(id);
  }
}

TEST_F(P2PStreamTest, APacketCutAfterItsMagicClosesAndReopensTheSession) {
  struct Case {
    FakeP2PMonitor::Part part;
    bool reopens;
  } cases[] = {
      {FakeP2PMonitor::Part::kMagic, false},  // nothing went out: the command is dropped, the session stays
      {FakeP2PMonitor::Part::kLength, true},
      {FakeP2PMonitor::Part::kBody, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.part));
    FakeP2PMonitor engine;
    const LONG id = AddStreaming(engine);
    // Applies to the next write of that part alone, so later commands and the new session's login
    // go out normally.
    engine.FailNextWrite(c.part, MV_ERROR_WOULDBLOCK);
    EXPECT_EQ(Ptz(id, "<PTZ_PARAM Cmd=\"left\"/>"), 0);
    if (c.reopens) {
      ASSERT_TRUE(engine.WaitForCode("CMD_STREAM_START", 2));
      EXPECT_EQ(engine.Closes(), 1);
      EXPECT_EQ(engine.CountCode("PTZ_CMD"), 0u);  // the cut packet is not sent again
    } else {
      ASSERT_TRUE(log_.Contains("mvWrite flag failed. ret=-4"));
      // A second, different command proves that the session still works. The count of one then
      // shows that the failed "left" was dropped and not sent late.
      EXPECT_EQ(Ptz(id, "<PTZ_PARAM Cmd=\"right\"/>"), 0);
      ASSERT_TRUE(engine.WaitForCode("PTZ_CMD"));
      EXPECT_EQ(engine.CountCode("PTZ_CMD"), 1u);
      EXPECT_EQ(engine.Closes(), 0);
    }
    // Every packet the device saw was whole and its stream is in step.
    for (const FakeP2PPacket& p : engine.Packets()) EXPECT_FALSE(p.code.empty()) << p.body;
    Delete(id);
  }
}

TEST_F(P2PStreamTest, WatchdogRestartsAStreamInStatesFiveToSeven) {
  brisca::WatchdogTiming waiting = watchdog_;
  waiting.passIntervalMs = 20;
  waiting.waitStepMs = 5;
  // Ten minutes of allowed silence keep the watchdog from acting while the stream is brought into
  // the state under test. The fast timing, with 150 ms, then triggers the restart at a chosen
  // moment.
  waiting.silenceMs = 600000;
  brisca::WatchdogTiming fast = waiting;
  fast.silenceMs = 150;
  struct Case {
    const char* name;
    bool answerStart;
    // The flag in the device's reply to the start. It has no effect in the first case, where no
    // reply is sent.
    const char* startFlag;
    int32_t state;
  } cases[] = {
      {"start sent, never answered", false, "0", CP2PStream::kLinkStartSent},
      {"start refused", true, "-1", CP2PStream::kLinkStartRefused},
      {"streaming without video", true, "0", CP2PStream::kLinkStreaming},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brisca::SetWatchdogTiming(waiting);
    FakeP2PScript script;
    script.answerStart = c.answerStart;
    script.startFlag = c.startFlag;
    FakeP2PMonitor engine(script);
    const LONG id = Add();
    ASSERT_TRUE(engine.WaitForCode("CMD_STREAM_START"));
    ASSERT_TRUE(engine.WaitFor([&] { return Client(id)->GetLinkState() == c.state; }));
    brisca::SetWatchdogTiming(fast);
    ASSERT_TRUE(engine.WaitForCode("CMD_STREAM_START", 2));
    // Back to the long silence at once, so that the watchdog does not go on restarting the stream
    // while the packets are examined.
    brisca::SetWatchdogTiming(waiting);
    // Stop, close, open again, login and start in a new session.
    const std::vector<FakeP2PPacket> p = engine.Packets();
    std::vector<std::string> codes;
    for (const FakeP2PPacket& x : p)
      if (x.code != "CMD_HEARTBEAT") codes.push_back(x.code + "@" + std::to_string(x.session));
    ASSERT_GE(codes.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(codes.begin(), codes.begin() + 5),
              std::vector<std::string>({"CMD_USER_AUTH@1", "CMD_STREAM_START@1", "CMD_STREAM_STOP@1",
                                        "CMD_USER_AUTH@2", "CMD_STREAM_START@2"}));
    // At least one, not exactly one: with 150 ms of silence a further restart may begin before the
    // long timing is back. The order check looks at the first five packets for the same reason.
    EXPECT_GE(engine.Closes(), 1);
    // The text says 10 seconds whatever silenceMs is; here the silence was 150 ms.
    EXPECT_TRUE(log_.Contains("not recv stream in 10 seconds,need request again!"));
    Delete(id);
  }
}

// A restart the watchdog asks for while the session is still being set up (here: not yet
// connected) belongs to no stream of the session that comes up: its stream is started once.
TEST_F(P2PStreamTest, ARestartRaisedBeforeTheSessionConnectsDoesNotEndIt) {
  FakeP2PScript script;
  // The open call succeeds but no connect event follows, which holds the client in set-up until
  // the test posts the event itself.
  script.connectOnOpen = false;
  FakeP2PMonitor engine(script);
  const LONG id = Add();
  ASSERT_TRUE(engine.WaitFor([&] { return engine.Opens() >= 1; }));
  Client(id)->SetStopRequest(1);  // what the watchdog does
  Client(id)->OnReconnect();
  engine.PostEvent(MV_EVENT_CONNECT);
  ASSERT_TRUE(engine.WaitForCode("CMD_HEARTBEAT"));
  ASSERT_TRUE(engine.WaitFor([&] { return Client(id)->GetLinkState() == CP2PStream::kLinkStreaming; }));
  // If the early request were still pending after the connect, it would show here as a stop, a
  // second start or a close.
  EXPECT_EQ(engine.CountCode("CMD_STREAM_STOP"), 0u);
  EXPECT_EQ(engine.CountCode("CMD_STREAM_START"), 1u);
  EXPECT_EQ(engine.Closes(), 0);
  Delete(id);
}

TEST_F(P2PStreamTest, UnansweredLoginIsSentFiveTimesThenTheSessionReopens) {
  FakeP2PScript script;
  script.answerLogin = false;
  FakeP2PMonitor engine(script);
  const LONG id = Add();
  // Five logins belong to the first session and the sixth proves that a second one was opened.
  ASSERT_TRUE(engine.WaitForCode("CMD_USER_AUTH", 6));
  const std::vector<FakeP2PPacket> p = engine.Packets();
  // Indexing the raw packet list works only because nothing but logins is sent in this state.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(p[i].session, i < 5 ? 1 : 2) << i;
  EXPECT_EQ(engine.Closes(), 1);
  EXPECT_TRUE(log_.Contains("login failed, auth no response, try 5 times. connect again."));
  EXPECT_EQ(engine.CountCode("CMD_HEARTBEAT"), 0u);  // nothing else goes out before the login
  Delete(id);
}

TEST_F(P2PStreamTest, RefusedLoginAndOnlyLoginStreamsKeepTheSessionWithHeartbeats) {
  // Set before Add so that the client gets it. Three heartbeats then show that the session is kept
  // up over time and not merely left open.
  timing_.heartbeatMs = 20;
  struct Case {
    const char* name;
    // The option onlylogin=1 follows the address after a CRLF. Such a stream logs in and then asks
    // for no media.
    const char* url;
    const char* loginFlag;
    int32_t state;
  } cases[] = {
      {"refused", "p2p://CAM42@127.0.0.1:7000/live", "-1", CP2PStream::kLinkLoginRefused},
      {"only login", "p2p://CAM42@127.0.0.1:7000/live\r\nonlylogin=1", "0", CP2PStream::kLinkOnlyLogin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Events of the previous case would otherwise satisfy the waits and text lookups of this one.
    seen_.clear();
    FakeP2PScript script;
    script.loginFlag = c.loginFlag;
    // The status in the heartbeat's reply is passed to the host unchanged, as the text of the NVR
    // status event.
    script.heartbeatStatus = "0101";
    FakeP2PMonitor engine(script);
    const LONG id = Add(c.url);
    ASSERT_TRUE(engine.WaitForCode("CMD_HEARTBEAT", 3));
    EXPECT_EQ(Client(id)->GetLinkState(), c.state);
    EXPECT_EQ(engine.CountCode("CMD_STREAM_START"), 0u);
    EXPECT_EQ(engine.Closes(), 0);
    ASSERT_TRUE(PumpUntilEvent(NET_EVENT_NVR_STATUS));
    EXPECT_EQ(TextOf(NET_EVENT_NVR_STATUS), "0101");
    EXPECT_EQ(TextOf(c.state == CP2PStream::kLinkLoginRefused ? NET_EVENT_LOGIN_FAILED : NET_EVENT_LOGIN_OK),
              c.state == CP2PStream::kLinkLoginRefused ? "login fail" : "login ok");
    Delete(id);
  }
}

TEST_F(P2PStreamTest, OffLineDevicesAreReportedEveryTimeOrEveryFourthTimeForOnlyLogin) {
  for (const bool onlyLogin : {false, true}) {
    SCOPED_TRACE(onlyLogin ? "only login" : "stream");
    seen_.clear();
    FakeP2PScript script;
    script.answerHeartbeat = false;
    FakeP2PMonitor engine(script);
    const LONG id = Add(onlyLogin ? kUrl + "\r\nonlylogin=1" : kUrl);
    ASSERT_TRUE(engine.WaitForCode("CMD_HEARTBEAT"));
    for (int i = 0; i < 4; ++i) {
      const int opens = engine.Opens();
      engine.PostEvent(MV_EVENT_OFFLINE);
      ASSERT_TRUE(engine.WaitFor([&] { return engine.Opens() > opens; }));  // opened again, not closed
      EXPECT_EQ(Client(id)->GetP2PLinkFlag(), CP2PStream::kP2PNoSession);
    }
    Pump();
    // Four off-line events in a row give four reports for a normal stream but one for an
    // only-login stream.
    EXPECT_EQ(Count(NET_EVENT_DEVICE_OFFLINE), onlyLogin ? 1u : 4u);
    EXPECT_EQ(TextOf(NET_EVENT_DEVICE_OFFLINE), StatusText(75, "对方设备不在线!"));
    EXPECT_EQ(engine.Closes(), 0);
    Delete(id);
  }
}

TEST_F(P2PStreamTest, PtzCommandsAndTheirReplies) {
  struct Case {
    const char* flag;
    // What the device puts into its reply. With flag 0 an empty body is reported as a plain
    // success, while a body goes to the host as a reply event with a newline on either side.
    const char* body;
    uint32_t event;
    const char* text;
  } cases[] = {
      {"0", "", NET_EVENT_PTZ_OK, "PTZ ok"},
      {"-5", "", NET_EVENT_PTZ_FAILED, "PTZ failed"},
      {"0", "<PTZ_STATUS Pos=\"12\"/>", NET_EVENT_PTZ_REPLY, "\n<PTZ_STATUS Pos=\"12\"/>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    seen_.clear();
    FakeP2PScript script;
    script.ptzFlag = c.flag;
    script.ptzBody = c.body;
    FakeP2PMonitor engine(script);
    const LONG id = AddStreaming(engine);
    EXPECT_EQ(Ptz(id, "<PTZ_PARAM Cmd=\"up\"/>"), 0);
    ASSERT_TRUE(PumpUntilEvent(c.event));
    EXPECT_EQ(TextOf(c.event), c.text);
    const std::vector<FakeP2PPacket> p = engine.Packets();
    // The login, the start and the heartbeat come before the command, so its packet has to be
    // searched for.
    size_t at = 0;
    while (at < p.size() && p[at].code != "PTZ_CMD") ++at;
    ASSERT_LT(at, p.size());
    EXPECT_EQ(p[at].body, VnlMessage("PTZ_CONTROL_MESSAGE", "PTZ_CMD", "0", "<PTZ_PARAM Cmd=\"up\"/>"));
    Delete(id);
  }
  // A text longer than any fixed buffer goes out whole.
  FakeP2PMonitor engine;
  const LONG id = AddStreaming(engine);
  const std::string big = "<PTZ_PARAM Preset=\"" + std::string(100000, 'p') + "\"/>";
  EXPECT_EQ(Ptz(id, big), 0);
  ASSERT_TRUE(engine.WaitForCode("PTZ_CMD"));
  EXPECT_EQ(engine.Packets().back().body, VnlMessage("PTZ_CONTROL_MESSAGE", "PTZ_CMD", "0", big));
  // Refused at the call, unlike a failed write, which the caller does not see because Ptz has
  // already returned 0.
  EXPECT_EQ(Ptz(id, std::string(CP2PStream::kReceiveBufferSize, 'q')), -1);
  Delete(id);
}


TEST_F(P2PStreamTest, TalkBackRequestsAreRefusedLocallyUntilTheDeviceLoginIsDone) {
  FakeP2PScript script;
  // With neither a connection nor a login reply, the client can be held in each stage in turn: not
  // connected, connected without a login, and logged in.
  script.connectOnOpen = false;
  script.answerLogin = false;
  FakeP2PMonitor engine(script);
  const LONG id = Add();
  ASSERT_TRUE(engine.WaitFor([&] { return engine.Opens() >= 1; }));
  EXPECT_EQ(Audio(id, 1), kTalkNotConnected);
  engine.PostEvent(MV_EVENT_CONNECT);
  ASSERT_TRUE(engine.WaitForCode("CMD_USER_AUTH"));
  EXPECT_EQ(Audio(id, 1), kTalkNotLoggedIn);
  EXPECT_EQ(Audio(id, 0), kTalkNotRequested);
  script.answerLogin = true;
  script.raStartFlag = "-2";  // keeps the device from starting anything
  // Changing the local script is not enough; it has to be handed to the engine again. The client
  // repeats its unanswered login after loginRetryMs, and that try gets the new reply.
  engine.SetScript(script);
  ASSERT_TRUE(engine.WaitFor([&] { return Client(id)->GetP2PLinkFlag() == CP2PStream::kP2PLoggedIn; }));
  EXPECT_EQ(Audio(id, 1), 0);
  // The first request still stands, so a second is turned down locally. That is why the device
  // sees only one CMD_RA_START below.
  EXPECT_EQ(Audio(id, 1), kTalkAlreadyRequested);
  ASSERT_TRUE(engine.WaitForCode("CMD_RA_START"));
  // Compared byte for byte, including the attribute name AudioForamt and the two spaces before
  // ConnectType.
  EXPECT_EQ(engine.Packets().back().body,
            VnlMessage("REVERSE_AUDIO_MESSAGE", "CMD_RA_START", "0",
                       "<RA_START_PARAM\nAudioForamt=\"G711\"\nChannels=\"1\"\nSampleRate=\"8000\"\nBitrate=\"64000\"\n"
                       "RTPSendPort=\"0\"  ConnectType=\"1\"\nSessionid=\"SESS-9\"\n/>"));
  EXPECT_EQ(engine.CountCode("CMD_RA_START"), 1u);
  Delete(id);
}

TEST_F(P2PStreamTest, TalkBackStartRefusals) {
  const std::string prefix = kUrl;
  // The first four cases are refusals by the device. In the last two the device grants the request
  // with flag 0 and the client turns the grant down: one gives a port but no address to send to,
  // the other a sample rate that is not supported for AAC.
  struct Case {
    const char* flag;
    const char* startBody;  // the device's grant, for flag 0
    uint32_t event;         // the event before 78, 0 for none
    std::string text;
    // Only the busy reply makes the client send a stop, and that stop names the talk session it
    // means.
    bool stopSent;
  } cases[] = {
      {"-1", "", NET_EVENT_TALK_BUSY, prefix + " StartAudio not allowed,for device is busy!", true},
      {"-2", "", NET_EVENT_TALK_PARAM_ERROR, prefix + " StartAudio not allowed for audio param error!", false},
      {"-3", "", NET_EVENT_TALK_DISABLED, prefix + " StartAudio not allow for device's audio disabled!", false},
      {"-9", "", 0, prefix + " StartAudio not allowed, error code=-9!", false},
      {"0", "<RA_START_RESPONSE AudioCodec=\"G711\" RTPRecvPort=\"5000\" ConnectionType=\"0\"/>", 0,
       prefix + " StartAudio not allowed, no RTP destination (address=\"\", port=5000)!", false},
      {"0", "<RA_START_RESPONSE AudioCodec=\"AAC\" Samplerate=\"12345\" ConnectionType=\"1\"/>", 0,
       prefix + " StartAudio not allowed, audio format not supported (audiotype=1, samplerate=12345, bits=16, "
                "channels=1)!",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    seen_.clear();
    FakeP2PScript script;
    script.raStartFlag = c.flag;
    // An empty text here leaves the fake's own default grant in place.
    if (*c.startBody) script.raStartBody = c.startBody;
    FakeP2PMonitor engine(script);
    const LONG id = AddStreaming(engine);
    ASSERT_EQ(Audio(id, 1), 0);
    ASSERT_TRUE(PumpUntilEvent(NET_EVENT_TALK_START_FAILED));
    EXPECT_EQ(TextOf(NET_EVENT_TALK_START_FAILED), c.text);
    if (c.event) {
      // Looked up without a further wait, so the specific event has to reach the host before the
      // general failure event. Both carry the same text.
      EXPECT_EQ(TextOf(c.event), c.text);
    }
    EXPECT_EQ(Count(NET_EVENT_TALK_STARTED), 0u);
    if (c.stopSent) {
      ASSERT_TRUE(engine.WaitForCode("CMD_RA_STOP"));
      EXPECT_NE(engine.Packets().back().body.find("<RA_STOP_PARAM\nSessionid=\"SESS-9\"\n/>"), std::string::npos);
    }
    EXPECT_EQ(Audio(id, 0), kTalkNotRequested);  // the refusal withdrew the request
    Delete(id);
  }
}

TEST_F(P2PStreamTest, TalkBackSendsCapturedAudioOnTheSessionUntilStopped) {
  brisca::AudioCaptureSettings capture;
  // A generated tone stands in for a microphone, so the test does not depend on the machine's
  // audio devices.
  capture.factory = [](std::string*) { return brisca::CreateSyntheticCaptureSource(440.0, true); };
  brisca::SetAudioCaptureSettings(capture);
  FakeP2PMonitor engine;
  const LONG id = AddStreaming(engine);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // Blocks of the first round are still counted in the second, so the wait below is for two more
    // than there were.
    const size_t before = engine.CountCode("3");
    ASSERT_EQ(Audio(id, 1), 0);
    // Events are not cleared between rounds, so the round number is also the count to wait for.
    // The later steps go on from there with 3, 4 and 5.
    ASSERT_TRUE(PumpUntilEvent(NET_EVENT_TALK_STARTED, round));
    EXPECT_NE(TextOf(NET_EVENT_TALK_STARTED).find("<RA_START_RESPONSE AudioCodec=\"G711\""), std::string::npos);
    ASSERT_TRUE(engine.WaitForCode("3", before + 2));  // MEDIA_DATA_MESSAGE, code 3
    const FakeP2PPacket data = engine.Packets().back();
    EXPECT_EQ(data.type, "MEDIA_DATA_MESSAGE");
    const size_t head = data.body.find("</XML_VARNEL>") + std::strlen("</XML_VARNEL>");
    // After the XML come 24 + 1024 = 1048 bytes. The DataLen checked next is 1044, four less than
    // that.
    EXPECT_EQ(data.body.size(), head + 24 + 1024);  // header and one G.711 block
    EXPECT_NE(data.body.find("DataLen=\"1044\""), std::string::npos);
    ASSERT_EQ(Audio(id, 0), 0);
    ASSERT_TRUE(PumpUntilEvent(NET_EVENT_TALK_STOPPED, round));
    EXPECT_EQ(TextOf(NET_EVENT_TALK_STOPPED), kUrl + " Stop audio OK!");
    EXPECT_EQ(engine.CountCode("CMD_RA_STOP"), static_cast<size_t>(round));
  }
  // A start asked for right after a stop is not undone by the stop's reply.
  ASSERT_EQ(Audio(id, 1), 0);
  ASSERT_TRUE(PumpUntilEvent(NET_EVENT_TALK_STARTED, 3));
  ASSERT_EQ(Audio(id, 0), 0);
  // Sent without waiting for the stop's reply, so that reply arrives while a new request is
  // already pending. Both the third stop and the fourth start must then be reported.
  ASSERT_EQ(Audio(id, 1), 0);
  ASSERT_TRUE(PumpUntilEvent(NET_EVENT_TALK_STOPPED, 3));
  ASSERT_TRUE(PumpUntilEvent(NET_EVENT_TALK_STARTED, 4));
  ASSERT_EQ(Audio(id, 0), 0);
  ASSERT_TRUE(PumpUntilEvent(NET_EVENT_TALK_STOPPED, 4));

  // A stop the device refuses is reported.
  FakeP2PScript script;
  script.raStopFlag = "-7";
  // The engine and the stream stay as they are; only the replies from here on change.
  engine.SetScript(script);
  ASSERT_EQ(Audio(id, 1), 0);
  ASSERT_TRUE(PumpUntilEvent(NET_EVENT_TALK_STARTED, 5));
  ASSERT_EQ(Audio(id, 0), 0);
  ASSERT_TRUE(PumpUntilEvent(NET_EVENT_TALK_STOP_FAILED));
  EXPECT_EQ(TextOf(NET_EVENT_TALK_STOP_FAILED), kUrl + " Stop audio error,code=-7!");
  Delete(id);
}

TEST_F(P2PStreamTest, WithoutAnEngineTheStreamRetriesAndStillReportsItsEnd) {
  // An engine that cannot start.
  static P2PMonitorApi failing = brisca::DefaultP2PMonitorApi();
  // The rest of the table keeps its default functions; only the start of the engine is made to
  // fail. A lambda without captures converts to the plain function pointer the table holds.
  failing.initialize = [](uint32_t*, uint32_t, const char*, const char*, const char*, const char*,
                          const MV_INIT_PARAM*, MV_LOG_OUTPUT) -> int32_t { return MV_ERROR_SYSTEM; };
  // Replaces the fake set in SetUp. The call is given a pointer that TearDown resets only after
  // this body has ended, which is why the table is static.
  brisca::SetP2PMonitorApi(&failing);
  const LONG id = Add();
  ASSERT_TRUE(log_.Contains("Init meshvane module failed,svr=127.0.0.1:7000,szSvrList=relay-a,relay-b,info=MV_ERROR_SYSTEM"));
  // A second failure line shows that the client goes on trying and does not give up after the
  // first.
  ASSERT_TRUE(PumpUntil([&] { return log_.CountContaining("Init meshvane module failed", 0) >= 2; }));
  Delete(id);
  ASSERT_TRUE(PumpUntilEvent(NET_EVENT_P2P_LOGOUT));
  // The logout is the only network event: with no engine there was never a server login or a
  // connection to report.
  EXPECT_EQ(NetworkIds(), std::vector<LONG>({NET_EVENT_P2P_LOGOUT}));
}

TEST_F(P2PStreamTest, DestroyingTheClientEndsItsThreadFirst) {
  FakeP2PMonitor engine;
  // Here the client is built directly, without the control. It is given a pointer to the entry,
  // which is declared first and so outlives it.
  BRISCA_ENTRY entry;
  entry.bstrUrl = Bstr(kUrl);
  P2PTiming slow = FastTiming();
  slow.eventWaitMs = 300;  // the thread sits inside the engine's wait
  auto client = std::make_unique<CP2PStream>(1, &entry, slow);
  ASSERT_EQ(client->Start(0), 0);
  ASSERT_TRUE(engine.WaitForCode("CMD_HEARTBEAT"));
  // The heartbeat has shown that the thread is up and running, so the destructor meets a live
  // thread that may be inside the 300 ms wait and has to wait for its end.
  client.reset();
  // The thread ran its end: the session closed and the engine instance went, before the
  // object's members did.
  EXPECT_EQ(engine.Closes(), 1);
  EXPECT_EQ(engine.Cleanups(), 1);
}

}  // namespace
