// A capture source without a device: a sine tone, paced like a real one.
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "platform/audio.h"

namespace brisca {

namespace {

using Clock = std::chrono::steady_clock;

// Computes the tone from a running frame counter and, in real-time mode, holds each block back
// until a device would have filled it. Configure must come before Start, and Start before
// ReadBlock.
class SyntheticCaptureSource final : public IAudioCaptureSource {
 public:
  SyntheticCaptureSource(double toneHz, bool realTime) : m_toneHz(toneHz), m_realTime(realTime) {}

  int Configure(const AudioCaptureFormat& format, uint32_t blockBytes, uint32_t blockCount) override {
    const uint32_t align = format.BlockAlign();
    if (align == 0 || format.sampleRate == 0 || blockBytes == 0 || blockBytes % align != 0 || blockCount == 0 ||
        (format.bitsPerSample != 8 && format.bitsPerSample != 16)) {
      m_error = "bad capture format";
      return -1;
    }
    m_format = format;
    m_blockBytes = blockBytes;
    // A new format needs a new Start, because the counters and start time belong to the old one.
    m_started = false;
    return 0;
  }

  int Start() override {
    if (m_blockBytes == 0) {
      m_error = "not configured";
      return -1;
    }
    m_started = true;
    m_start = Clock::now();
    m_blocks = 0;
    m_frame = 0;
    return 0;
  }

  int ReadBlock(uint8_t* buf, int timeoutMs) override {
    if (!m_started) {
      m_error = "not started";
      return -1;
    }
    const uint32_t framesPerBlock = m_blockBytes / m_format.BlockAlign();
    if (m_realTime) {
      // Due times are counted from m_start, not from the previous block, so delays do not add up,
      // and a late reader gets overdue blocks at once. With 160 frames at 8000 Hz the first block
      // is due after 20000 microseconds, the second after 40000.
      const auto due = m_start + std::chrono::microseconds((m_blocks + 1) * framesPerBlock * 1000000ull /
                                                           m_format.sampleRate);
      const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
      if (due > deadline) {
        // Sleeps out the time-out without touching the counters, so the next call waits for the
        // same block.
        std::this_thread::sleep_until(deadline);
        return 0;
      }
      std::this_thread::sleep_until(due);
    }
    uint8_t* out = buf;
    for (uint32_t f = 0; f < framesPerBlock; ++f, ++m_frame) {
      // m_frame runs on across blocks, which keeps the sine free of jumps at their borders.
      const double v = std::sin(2.0 * std::numbers::pi * m_toneHz * static_cast<double>(m_frame) / m_format.sampleRate);
      for (uint32_t c = 0; c < m_format.channels; ++c) {
        // All channels get the same sample. 16-bit values swing between -8000 and 8000, low byte
        // first: 8000 is 0x1F40, stored as 0x40, 0x1F. 8-bit samples are unsigned around 128, from
        // 96 to 160.
        if (m_format.bitsPerSample == 16) {
          const auto s = static_cast<int16_t>(std::lround(v * 8000.0));
          *out++ = static_cast<uint8_t>(s & 0xFF);
          *out++ = static_cast<uint8_t>((s >> 8) & 0xFF);
        } else {
          *out++ = static_cast<uint8_t>(128 + std::lround(v * 32.0));
        }
      }
    }
    ++m_blocks;
    return static_cast<int>(m_blockBytes);
  }

  // The format is kept, so Start alone resumes, with the tone beginning again at frame 0.
  void Stop() override { m_started = false; }
  std::string LastError() const override { return m_error; }

 private:
  double m_toneHz;
  bool m_realTime;
  AudioCaptureFormat m_format;
  uint32_t m_blockBytes = 0;
  bool m_started = false;
  Clock::time_point m_start;
  uint64_t m_blocks = 0;
  uint64_t m_frame = 0;
  std::string m_error;
};

}  // namespace

std::unique_ptr<IAudioCaptureSource> CreateSyntheticCaptureSource(double toneHz, bool realTime) {
  return std::make_unique<SyntheticCaptureSource>(toneHz, realTime);
}

}  // namespace brisca
