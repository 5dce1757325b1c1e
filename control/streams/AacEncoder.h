// AAC-LC encoding of 16-bit PCM through libavcodec's native encoder, each frame framed with
// a 7-byte ADTS header (MPEG-2 ID, no CRC).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

inline constexpr size_t kAdtsHeaderSize = 7;

// Index of the rate in the ADTS sampling-frequency table (13 rates), or -1.
int AacSampleRateIndex(uint32_t sampleRate);
// Header of one ADTS frame of frameLength bytes, the header included.
void WriteAdtsHeader(uint8_t* out, int rateIndex, uint32_t channels, uint32_t frameLength);

class CAacEncoder {
 public:
  // One ADTS frame and the samples per channel it holds.
  using FrameSink = std::function<void(const uint8_t* data, size_t size, uint32_t samples)>;

  CAacEncoder() = default;
  CAacEncoder(const CAacEncoder&) = delete;
  CAacEncoder& operator=(const CAacEncoder&) = delete;
  ~CAacEncoder();

  // 0, or -1 (a rate outside the table, channels other than 1 or 2, or the codec refused).
  int Open(uint32_t sampleRate, uint32_t channels);
  void Close();
  bool IsOpen() const { return m_ctx != nullptr; }

  // Samples per channel the encoder takes at once, and the largest frame it gives.
  uint32_t InputSamples() const;
  uint32_t MaxOutputBytes() const;
  int64_t BitRate() const;
  int32_t Profile() const;

  // Encodes interleaved little-endian 16-bit PCM (whole sample frames; the rest waits for the
  // next call). Gives the frames handed to sink, or -1 when the codec failed.
  int Encode(const uint8_t* pcm, size_t bytes, const FrameSink& sink);

 private:
  int Drain(const FrameSink& sink);

  AVCodecContext* m_ctx = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_packet = nullptr;
  int m_rateIndex = -1;
  uint32_t m_channels = 0;
  uint32_t m_filled = 0;            // samples per channel in m_frame
  int64_t m_pts = 0;
  std::vector<uint8_t> m_pending;   // bytes of a partial sample frame
  std::vector<uint8_t> m_out;       // header + payload of the frame being handed on
};
