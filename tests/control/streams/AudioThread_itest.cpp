// The talk-back encoder thread: PCM frames in through its handler, packets out to the link's
// queue or as RTP to a receiver on loopback.
#include "control/streams/AudioThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "control/streams/G711.h"
#include "control/streams/RtpSender.h"
#include "tests/control/streams/udp_pair_receiver.h"

namespace {

using namespace std::chrono_literals;

// Stands in for the link on the queue side: the encoder thread delivers items here, and the test
// thread waits for them.
class RecordingQueue : public IAudioSendQueue {
 public:
  void QueueAudioItem(std::unique_ptr<AUDIO_SEND_ITEM> item) override {
    // The item is in the list before mu_ is taken for the notify. A waiter checks the list while
    // holding mu_, so it either sees the item or is already waiting when the notify comes. lock_
    // is not held while taking mu_, which avoids a deadlock with the waiter, who takes them in the
    // opposite order.
    AppendAudioSendItem(items_, lock_, std::move(item));
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  }
  // Waits (at most 10 s) until n items are queued; gives them all.
  std::vector<AUDIO_SEND_ITEM*> WaitFor(size_t n) {
    return WaitUntil([n](const std::vector<AUDIO_SEND_ITEM*>& items) { return items.size() >= n; });
  }
  // Gives the snapshot from the last check, also after a timeout, so callers have to test the size
  // or content of what they get.
  template <class Pred>
  std::vector<AUDIO_SEND_ITEM*> WaitUntil(Pred done) {
    std::unique_lock<std::mutex> g(mu_);
    std::vector<AUDIO_SEND_ITEM*> out;
    cv_.wait_for(g, 10s, [&] {
      out = Items();
      return done(out);
    });
    return out;
  }

 private:
  // The pointers still belong to items_. They stay good as long as the append drops nothing, which
  // it does once more than 50 wait; the tests here queue fewer.
  std::vector<AUDIO_SEND_ITEM*> Items() {
    CAutoLock hold(lock_);
    std::vector<AUDIO_SEND_ITEM*> out;
    for (auto& i : items_) out.push_back(i.get());
    return out;
  }
  AudioSendList items_;
  CLock lock_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// Makes little-endian 16-bit samples that climb by 182 and wrap at 16 bits. start shifts the whole
// ramp by 7 per step, so frames with different starts can be told apart: Ramp(n, 1) begins 7, 189.
std::vector<uint8_t> Ramp(size_t bytes, int start) {
  std::vector<uint8_t> pcm(bytes);
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const auto s = static_cast<int16_t>((start + static_cast<int>(i) * 13) * 7);
    pcm[i] = static_cast<uint8_t>(s & 0xFF);
    pcm[i + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
  }
  return pcm;
}

// Encodes just the first bytes of pcm, one code per 16-bit sample, so a longer buffer may be
// passed: 2048 bytes give 1024 codes.
std::vector<uint8_t> Ulaw(const std::vector<uint8_t>& pcm, size_t bytes) {
  std::vector<uint8_t> out(bytes / 2);
  G711EncodeUlaw(out.data(), pcm.data(), static_cast<uint32_t>(bytes));
  return out;
}

// The base set of parameters, with packets going to the queue. The RTP cases start from it and
// then clear sameConnection and add an address and a port.
TalkbackParams SameConnection(uint32_t type, uint32_t rate = 8000, uint32_t channels = 1) {
  TalkbackParams p;
  p.sameConnection = 1;
  p.audioType = type;
  p.sampleRate = rate;
  p.channels = channels;
  p.bitsPerSample = 16;
  return p;
}

TEST(AudioThread, G711BlocksOf2048BytesBecomeNumberedPacketsOf1024Codes) {
  RecordingQueue queue;
  CAudioThread thread(&queue);
  EXPECT_EQ(thread.OnAudioFrame(Ramp(2048, 0).data(), 2048), -1);  // not running: not taken
  ASSERT_EQ(thread.StartTalkback(SameConnection(kTalkbackAudioG711)), 0);

  const auto first = Ramp(3000, 1);   // one block; 952 bytes dropped
  const auto second = Ramp(4096, 2);  // two blocks
  ASSERT_EQ(thread.OnAudioFrame(first.data(), 3000), 0);
  ASSERT_EQ(thread.OnAudioFrame(second.data(), 4096), 0);
  const auto items = queue.WaitFor(3);
  ASSERT_EQ(items.size(), 3u);
  // The third packet is the second half of the second frame. Had the 952 leftover bytes been
  // carried over, the second and third packets would both differ.
  const std::vector<std::vector<uint8_t>> expected = {
      Ulaw(first, 2048), Ulaw(second, 2048),
      Ulaw(std::vector<uint8_t>(second.begin() + 2048, second.end()), 2048)};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i]->dwLength, 1024u);
    // Both numbers start at 0 and go up by one per packet, not per captured frame.
    EXPECT_EQ(items[i]->wPacketCounter, i);
    EXPECT_EQ(items[i]->dwSequence, i);
    EXPECT_EQ(std::vector<uint8_t>(items[i]->pData.get(), items[i]->pData.get() + 1024), expected[i]) << i;
  }
  EXPECT_EQ(thread.Kill(-1), 1);
}

TEST(AudioThread, AacFramesComeWithAdtsHeadersOfTheGrantedFormat) {
  RecordingQueue queue;
  CAudioThread thread(&queue);
  ASSERT_EQ(thread.StartTalkback(SameConnection(kTalkbackAudioAac, 16000, 2)), 0);
  // 4096 bytes in 16-bit stereo are 1024 samples per channel, one encoder block. Eight are fed and
  // four awaited, so blocks the encoder holds back do not matter.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(thread.OnAudioFrame(Ramp(4096, i).data(), 4096), 0);
  const auto items = queue.WaitFor(4);
  ASSERT_GE(items.size(), 4u);
  for (const auto* item : items) {
    const uint8_t* h = item->pData.get();
    ASSERT_GE(item->dwLength, 7u);
    EXPECT_EQ(h[0], 0xFF);
    EXPECT_EQ(h[1], 0xF9);
    EXPECT_EQ((h[2] >> 2) & 0x0F, 8);  // 16000 Hz
    EXPECT_EQ(((h[2] & 1) << 2) | (h[3] >> 6), 2);
    // The length field equals the item's length, so each item carries exactly one ADTS frame.
    EXPECT_EQ(((h[3] & 3u) << 11) | (h[4] << 3) | (h[5] >> 5), item->dwLength);
  }
}

TEST(AudioThread, RtpPacketsCarryPayloadType64AndTimestampsAtThePayloadClock) {
  struct Case {
    uint32_t type, rate, channels, frameBytes, samplesPerPacket;
  };
  // Both formats step by 1024: 2048 bytes of G.711 input are 1024 samples, while 4096 bytes of
  // mono AAC input are two blocks of 1024.
  for (const Case c : {Case{kTalkbackAudioG711, 8000, 1, 2048, 1024}, Case{kTalkbackAudioAac, 8000, 1, 4096, 1024}}) {
    UdpPairReceiver rx;
    // Needs no queue, as with sameConnection at 0 the packets go to the receiver's port.
    CAudioThread thread(nullptr);
    TalkbackParams p = SameConnection(c.type, c.rate, c.channels);
    p.sameConnection = 0;
    p.deviceAddr = "127.0.0.1";
    p.rtpRecvPort = rx.port();
    ASSERT_EQ(thread.StartTalkback(p), 0);
    std::vector<std::vector<uint8_t>> got;
    // Feeds one frame at a time, waits up to 200 ms for a packet, then takes what else has arrived
    // without waiting. The limit of 40 frames ends the loop if nothing comes.
    for (int i = 0; i < 40 && got.size() < 4; ++i) {
      thread.OnAudioFrame(Ramp(c.frameBytes, i).data(), c.frameBytes);
      for (auto pkt = rx.ReceiveRtp(200); !pkt.empty(); pkt = rx.ReceiveRtp(0)) got.push_back(pkt);
    }
    ASSERT_GE(got.size(), 4u) << c.type;
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& pkt = got[i];
      EXPECT_EQ(pkt[0], 0x80);
      // The marker bit, 0x80, is set in each packet beside the payload type, which makes the byte
      // 0xC0.
      EXPECT_EQ(pkt[1], 0x80 | 64);
      // Bytes 8 to 11 hold the SSRC, which must stay the same for the whole session.
      EXPECT_EQ(Be32(&pkt[8]), Be32(&got[0][8]));
      if (i == 0) continue;
      // The cast keeps the difference in 16 bits, so a step from 65535 to 0 still counts as 1.
      EXPECT_EQ(static_cast<uint16_t>(Be16(&pkt[2]) - Be16(&got[i - 1][2])), 1);
      EXPECT_EQ(Be32(&pkt[4]) - Be32(&got[i - 1][4]), c.samplesPerPacket);
    }
    if (c.type == kTalkbackAudioG711) {
      EXPECT_EQ(got[0].size(), kRtpHeaderSize + 1024);
      EXPECT_EQ(std::vector<uint8_t>(got[0].begin() + kRtpHeaderSize, got[0].end()), Ulaw(Ramp(2048, 0), 2048));
    } else {
      EXPECT_EQ(got[0][kRtpHeaderSize], 0xFF);
      EXPECT_EQ(got[0][kRtpHeaderSize + 1], 0xF9);
    }
    thread.Kill(-1);
    // The session ends with a BYE to the RTCP port.
    bool bye = false;
    // Other reports may come first, so it reads on until a BYE or until a receive brings nothing.
    while (!bye) {
      const auto r = rx.ReceiveRtcp();
      if (r.empty()) break;
      // A BYE with one SSRC is 8 bytes long and its type is the second byte, so at the end of a
      // compound packet the type lies 7 bytes from the end. The size test comes first and keeps
      // the index in range.
      bye = r.size() >= 36 && r[r.size() - 7] == kRtcpBye;
    }
    EXPECT_TRUE(bye) << c.type;
  }
}

TEST(AudioThread, RefusesWhatItCannotCaptureOrSendAndStartsNothing) {
  struct Case {
    const char* what;
    TalkbackParams params;
    int32_t result;
  };
  // Both helpers start from accepted parameters, so each case fails for the one value that it
  // spoils.
  auto rtp = [](std::string addr, uint32_t port) {
    TalkbackParams p = SameConnection(kTalkbackAudioG711);
    p.sameConnection = 0;
    p.deviceAddr = std::move(addr);
    p.rtpRecvPort = port;
    return p;
  };
  auto aac = [](uint32_t rate, uint32_t channels, uint32_t bits) {
    TalkbackParams p = SameConnection(kTalkbackAudioAac, rate, channels);
    p.bitsPerSample = bits;
    return p;
  };
  // 22000 Hz is close to 22050 but not an AAC rate.
  const Case cases[] = {
      {"aac rate", aac(22000, 1, 16), kTalkbackBadAudioFormat},
      {"aac channels", aac(16000, 3, 16), kTalkbackBadAudioFormat},
      {"aac mono 0", aac(16000, 0, 16), kTalkbackBadAudioFormat},
      {"aac 8 bits", aac(16000, 1, 8), kTalkbackBadAudioFormat},
      {"rtp no address", rtp("", 5000), kTalkbackNoRtpDestination},
      {"rtp no port", rtp("127.0.0.1", 0), kTalkbackNoRtpDestination},
  };
  for (const auto& c : cases) {
    CAudioThread thread(nullptr);
    EXPECT_EQ(thread.StartTalkback(c.params), c.result) << c.what;
    EXPECT_EQ(thread.IsRunning(), 0) << c.what;
    // A refusal must also have a text that can be shown to the user.
    EXPECT_FALSE(TalkbackRefusalText(c.result, "p2p://x", c.params).empty());
  }

  // G.711 captures 8000 Hz 16-bit mono whatever the reply says; AAC what was granted.
  brisca::AudioCaptureFormat f;
  // The reply claims 16000 Hz, stereo and 8 bits, and is accepted all the same, with the capture
  // format fixed below.
  TalkbackParams g = SameConnection(kTalkbackAudioG711, 16000, 2);
  g.bitsPerSample = 8;
  ASSERT_EQ(CheckTalkbackParams(g, &f), kTalkbackAccepted);
  EXPECT_EQ(f.sampleRate, 8000u);
  EXPECT_EQ(f.channels, 1u);
  EXPECT_EQ(f.bitsPerSample, 16u);
  ASSERT_EQ(CheckTalkbackParams(aac(44100, 2, 16), &f), kTalkbackAccepted);
  EXPECT_EQ(f.sampleRate, 44100u);
  EXPECT_EQ(f.channels, 2u);
}

TEST(AudioThread, TheHandlersEventStopsItAndAStartWhileRunningIsRefused) {
  RecordingQueue queue;
  CAudioThread thread(&queue);
  ASSERT_EQ(thread.StartTalkback(SameConnection(kTalkbackAudioG711)), 0);
  EXPECT_EQ(thread.StartTalkback(SameConnection(kTalkbackAudioG711)), -1);
  thread.OnAudioEvent(AUDIO_EVENT_CAPTURE_ENDED, 0);
  // The event just tells the thread to end, so the test waits for the exit before it asks
  // IsRunning.
  thread.WaitExit(10000, 10);
  EXPECT_EQ(thread.IsRunning(), 0);
  // The same object can start again after its thread has ended, and the frame below shows that it
  // still encodes.
  ASSERT_EQ(thread.StartTalkback(SameConnection(kTalkbackAudioG711)), 0);  // started again
  ASSERT_EQ(thread.OnAudioFrame(Ramp(2048, 0).data(), 2048), 0);
  EXPECT_EQ(queue.WaitFor(1).size(), 1u);
}

TEST(AudioThread, FramesGoOutInOrderWithTheNewestLastWhenTheRingOverflows) {
  RecordingQueue queue;
  CAudioThread thread(&queue);
  ASSERT_EQ(thread.StartTalkback(SameConnection(kTalkbackAudioG711)), 0);
  // A frame too large to encode is skipped; 40 frames at once exceed the ring.
  std::vector<uint8_t> huge(40000);
  // The frame is accepted with 0 but must give no packet; one made from it would match none of the
  // 40 frames in the search below.
  ASSERT_EQ(thread.OnAudioFrame(huge.data(), 40000), 0);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(thread.OnAudioFrame(Ramp(2048, i).data(), 2048), 0);
  // The thread may already have taken some frames, so just the upper bound is certain.
  EXPECT_LE(thread.QueuedFrames(), 29);
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 40; ++i) frames.push_back(Ulaw(Ramp(2048, i), 2048));
  // How many frames survive depends on timing, so the wait is for the content of frame 39 and not
  // for a count.
  const auto items = queue.WaitUntil([&](const std::vector<AUDIO_SEND_ITEM*>& got) {
    return !got.empty() && std::equal(frames[39].begin(), frames[39].end(), got.back()->pData.get());
  });
  ASSERT_GE(items.size(), 1u);
  int last = -1;
  for (const auto* item : items) {
    ASSERT_EQ(item->dwLength, 1024u);
    // Finds which frame the packet was made from; reaching 40 means that it matches none.
    int k = 0;
    while (k < 40 && !std::equal(frames[k].begin(), frames[k].end(), item->pData.get())) ++k;
    ASSERT_LT(k, 40) << "a packet that is no frame's";
    // Gaps are allowed, as the ring may drop frames, but a repeated or reordered frame fails.
    EXPECT_GT(k, last);
    last = k;
  }
  EXPECT_EQ(last, 39);
}

}  // namespace
