// The capture thread on the real ALSA code: a PCM of the ALSA "file" plugin, defined in a
// configuration of the test's own, plays a raw file into the capture.
#include "control/streams/CaptureAudio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "control/streams/AudioThread.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

class RecordingHandler : public CAudioFrameHandler {
 public:
  int32_t OnAudioFrame(const uint8_t* data, uint32_t size) override {
    std::lock_guard<std::mutex> g(mu_);
    sizes.push_back(size);
    bytes.insert(bytes.end(), data, data + size);
    cv_.notify_all();
    return 0;
  }
  int32_t OnAudioEvent(int32_t code, int32_t) override {
    std::lock_guard<std::mutex> g(mu_);
    events.push_back(code);
    return 0;
  }
  bool WaitForBytes(size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, 10s, [&] { return bytes.size() >= n; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> sizes;
  std::vector<uint8_t> bytes;
  std::vector<int32_t> events;
};

std::string Ramp(size_t bytes, uint32_t seed = 0) {
  std::string pcm(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) pcm[i] = static_cast<char>((i * 7 + i / 256 + seed) & 0xFF);
  return pcm;
}

// An ALSA configuration holding one capture PCM "talk" that reads in.raw; the capture
// settings point at it for the object's lifetime.
class AlsaFilePcm {
 public:
  explicit AlsaFilePcm(const std::string& pcm)
      : config_((WriteInput(pcm), dir_ / "asound.conf")), env_("ALSA_CONFIG_PATH", config_) {
    brisca::test::WriteFile(config_, "pcm.talk {\n  type file\n  slave.pcm { type null }\n  file \"/dev/null\"\n"
                                     "  infile \"" + (dir_ / "in.raw") + "\"\n  format \"raw\"\n}\n");
    brisca::AudioCaptureSettings s;
    s.device = "talk";
    brisca::SetAudioCaptureSettings(s);
  }
  ~AlsaFilePcm() { brisca::SetAudioCaptureSettings({}); }

 private:
  int WriteInput(const std::string& pcm) {
    brisca::test::WriteFile(dir_ / "in.raw", pcm);
    return 0;
  }
  brisca::test::TempDir dir_;
  std::string config_;
  brisca::test::ScopedEnv env_;
};

TEST(CaptureAudio, CapturesTheDevicesSamplesInBlocksOfTheCodecsSize) {
  struct Case {
    uint32_t type, rate, bits, channels, block;
  };
  for (const Case c : {Case{kTalkbackAudioG711, 8000, 16, 1, 2048}, Case{kTalkbackAudioAac, 44100, 16, 2, 4096},
                       Case{kTalkbackAudioAac, 16000, 8, 1, 4096}}) {
    const std::string pcm = Ramp(8 * c.block, c.rate + c.bits);
    AlsaFilePcm alsa(pcm);
    RecordingHandler handler;
    CCaptureAudio capture(&handler);
    ASSERT_EQ(capture.Init(c.type, c.rate, c.bits, c.channels), 0);
    ASSERT_EQ(capture.Start(1, nullptr), 0);
    EXPECT_TRUE(capture.IsCapturing());
    EXPECT_EQ(capture.NotifySize(), c.block);
    ASSERT_TRUE(handler.WaitForBytes(pcm.size()));
    ASSERT_EQ(capture.Start(0, nullptr), 0);
    EXPECT_FALSE(capture.IsCapturing());

    std::lock_guard<std::mutex> g(handler.mu_);
    for (uint32_t s : handler.sizes) EXPECT_EQ(s, c.block);
    EXPECT_EQ(std::string(handler.bytes.begin(), handler.bytes.begin() + pcm.size()), pcm) << c.rate;
    EXPECT_EQ(handler.events, std::vector<int32_t>{AUDIO_EVENT_CAPTURE_ENDED});
  }
}

TEST(CaptureAudio, BlocksAreWholeSampleFramesForOddAlignments) {
  AlsaFilePcm alsa(Ramp(4 * 4092));
  RecordingHandler handler;
  CCaptureAudio capture(&handler);
  // 16-bit stereo at 44.1 kHz aligns to 4; mono 8-bit to 1; 3 channels of 16 bits to 6.
  ASSERT_EQ(capture.Init(kTalkbackAudioAac, 44100, 16, 3), 0);
  ASSERT_EQ(capture.Start(1, nullptr), 0);
  EXPECT_EQ(capture.NotifySize(), 4092u);
  ASSERT_TRUE(handler.WaitForBytes(4092));
}

TEST(CaptureAudio, AMissingDeviceFailsInitAndStart) {
  brisca::test::TempDir dir;
  brisca::test::WriteFile(dir / "asound.conf", "pcm.other { type null }\n");
  brisca::test::ScopedEnv env("ALSA_CONFIG_PATH", dir / "asound.conf");
  brisca::AudioCaptureSettings s;
  s.device = "no_such_pcm";
  brisca::SetAudioCaptureSettings(s);
  RecordingHandler handler;
  CCaptureAudio capture(&handler);
  EXPECT_EQ(capture.Init(kTalkbackAudioG711, 8000, 16, 1), kCaptureInitFailed);
  EXPECT_EQ(capture.Start(1, nullptr), kCaptureNoDevice);
  EXPECT_EQ(capture.IsRunning(), 0);
  brisca::SetAudioCaptureSettings({});
}

TEST(CaptureAudio, CaptureToTheEncoderThreadFromTheSyntheticSource) {
  brisca::AudioCaptureSettings s;
  s.factory = [](std::string*) { return brisca::CreateSyntheticCaptureSource(440.0, true); };
  brisca::SetAudioCaptureSettings(s);

  struct Queue : IAudioSendQueue {
    void QueueAudioItem(std::unique_ptr<AUDIO_SEND_ITEM> item) override {
      std::lock_guard<std::mutex> g(mu);
      items.push_back(std::move(item));
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<AUDIO_SEND_ITEM>> items;
  } queue;
  CAudioThread encoder(&queue);
  TalkbackParams p;
  p.sameConnection = 1;
  p.audioType = kTalkbackAudioG711;
  ASSERT_EQ(encoder.StartTalkback(p), 0);
  CCaptureAudio capture(&encoder);
  ASSERT_EQ(capture.Init(kTalkbackAudioG711, 8000, 16, 1), 0);
  ASSERT_EQ(capture.Start(1, nullptr), 0);
  {
    std::unique_lock<std::mutex> g(queue.mu);
    ASSERT_TRUE(queue.cv.wait_for(g, 10s, [&] { return queue.items.size() >= 3; }));
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(queue.items[i]->dwLength, 1024u);
      EXPECT_EQ(queue.items[i]->dwSequence, i);
    }
  }
  // The capture's end stops the encoder too.
  capture.Start(0, nullptr);
  encoder.WaitExit(10000, 10);
  EXPECT_EQ(encoder.IsRunning(), 0);
  brisca::SetAudioCaptureSettings({});
}

}  // namespace
