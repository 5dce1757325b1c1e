// Capture from an ALSA PCM, opened non-blocking; every wait is bounded by the caller's time-out.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/audio.h"

namespace brisca {

namespace {

using Clock = std::chrono::steady_clock;

// Gathers frames in m_block until a whole block is there, so the caller gets full blocks or
// nothing. A partly filled block survives a time-out and is completed by later ReadBlock calls.
// The object owns the PCM handle and closes it.
class AlsaCaptureSource final : public IAudioCaptureSource {
 public:
  explicit AlsaCaptureSource(snd_pcm_t* pcm) : m_pcm(pcm) {}
  ~AlsaCaptureSource() override { snd_pcm_close(m_pcm); }

  int Configure(const AudioCaptureFormat& format, uint32_t blockBytes, uint32_t blockCount) override {
    const uint32_t align = format.BlockAlign();
    if (align == 0 || blockBytes == 0 || blockBytes % align != 0 || blockCount == 0) {
      m_error = "bad capture format";
      return -1;
    }
    snd_pcm_format_t sampleFormat;
    if (format.bitsPerSample == 16)
      sampleFormat = SND_PCM_FORMAT_S16_LE;
    else if (format.bitsPerSample == 8)
      sampleFormat = SND_PCM_FORMAT_U8;
    else {
      m_error = "unsupported sample width";
      return -1;
    }
    // Hardware parameters cannot be changed while the stream runs, so it is stopped first.
    snd_pcm_drop(m_pcm);
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    // ALSA counts in frames, not bytes: 320-byte blocks of 16-bit mono give a period of 160, and 4
    // blocks a buffer of 640.
    snd_pcm_uframes_t period = blockBytes / align;
    snd_pcm_uframes_t buffer = period * blockCount;
    int err = snd_pcm_hw_params_any(m_pcm, hw);
    if (err >= 0) err = snd_pcm_hw_params_set_access(m_pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0) err = snd_pcm_hw_params_set_format(m_pcm, hw, sampleFormat);
    if (err >= 0) err = snd_pcm_hw_params_set_channels(m_pcm, hw, format.channels);
    // Direction 0 asks for exactly this rate; a device without it makes Configure fail. The period
    // and buffer sizes below may be rounded, which is harmless as m_block keeps the caller's block
    // size.
    if (err >= 0) err = snd_pcm_hw_params_set_rate(m_pcm, hw, format.sampleRate, 0);
    if (err >= 0) err = snd_pcm_hw_params_set_period_size_near(m_pcm, hw, &period, nullptr);
    if (err >= 0) err = snd_pcm_hw_params_set_buffer_size_near(m_pcm, hw, &buffer);
    if (err >= 0) err = snd_pcm_hw_params(m_pcm, hw);
    if (err >= 0) err = snd_pcm_prepare(m_pcm);
    if (err < 0) return Fail(err);
    m_frameBytes = align;
    // Sized only after the device took the format. Until a first success it is empty, which is how
    // Start and ReadBlock know that they must refuse.
    m_block.assign(blockBytes, 0);
    m_filled = 0;
    return 0;
  }

  int Start() override {
    if (m_block.empty()) {
      m_error = "not configured";
      return -1;
    }
    m_filled = 0;
    const int err = snd_pcm_start(m_pcm);
    return err < 0 ? Fail(err) : 0;
  }

  int ReadBlock(uint8_t* buf, int timeoutMs) override {
    if (m_block.empty()) {
      m_error = "not configured";
      return -1;
    }
    // A negative time-out counts as 0. The read comes before the wait, so data already captured is
    // delivered even then.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
      // With 200 of 320 bytes filled and 2-byte frames, 60 frames are still wanted.
      const snd_pcm_uframes_t want = (m_block.size() - m_filled) / m_frameBytes;
      const snd_pcm_sframes_t n = snd_pcm_readi(m_pcm, m_block.data() + m_filled, want);
      if (n > 0) {
        m_filled += static_cast<size_t>(n) * m_frameBytes;
        if (m_filled == m_block.size()) {
          std::memcpy(buf, m_block.data(), m_block.size());
          m_filled = 0;
          return static_cast<int>(m_block.size());
        }
        continue;
      }
      // -EAGAIN only means that no frames are ready yet on the non-blocking PCM; other errors end
      // the call.
      if (n < 0 && n != -EAGAIN) return Recover(static_cast<int>(n));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Less than a whole millisecond left counts as 0. m_filled is kept, so no captured frames
      // are lost by the time-out.
      if (left <= 0) return 0;
      const int rc = snd_pcm_wait(m_pcm, static_cast<int>(left));
      if (rc < 0) return Recover(rc);
      if (rc == 0) return 0;
    }
  }

  void Stop() override {
    snd_pcm_drop(m_pcm);
    m_filled = 0;
  }

  std::string LastError() const override { return m_error; }

 private:
  int Fail(int err) {
    m_error = snd_strerror(err);
    return -1;
  }

  // An overrun or suspend loses the partial block and restarts capture.
  int Recover(int err) {
    // Recorded before the recovery, so LastError names the original failure.
    Fail(err);
    m_filled = 0;
    // Recovery from an overrun leaves the stream prepared but not running, hence the start. The
    // caller still gets -1, since audio was lost.
    if (snd_pcm_recover(m_pcm, err, 1) >= 0) snd_pcm_start(m_pcm);
    return -1;
  }

  snd_pcm_t* m_pcm;
  std::vector<uint8_t> m_block;
  size_t m_filled = 0;
  uint32_t m_frameBytes = 1;
  std::string m_error;
};

}  // namespace

std::unique_ptr<IAudioCaptureSource> OpenAlsaCaptureSource(const std::string& device, std::string* error) {
  snd_pcm_t* pcm = nullptr;
  // Non-blocking mode lets ReadBlock bound its waits with snd_pcm_wait instead of hanging in a
  // read.
  const int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) {
    if (error) *error = snd_strerror(err);
    return nullptr;
  }
  return std::make_unique<AlsaCaptureSource>(pcm);
}

}  // namespace brisca
