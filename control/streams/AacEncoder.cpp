/*
 * Encodes interleaved 16-bit little-endian PCM to AAC-LC with libavcodec and passes each packet to
 * a sink behind an ADTS header. Encode needs a successful Open; it fills m_frame sample by sample,
 * sends it when full and lets Drain collect the finished packets. A partly filled frame and the
 * bytes of a split sample in m_pending carry over to the next call, so the input may be cut
 * anywhere. Close discards both without flushing the encoder.
 */
#include "control/streams/AacEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <array>

namespace {

constexpr std::array<uint32_t, 13> kAdtsRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                 22050, 16000, 12000, 11025, 8000,  7350};
constexpr uint32_t kAdtsMaxFrame = 0x1FFF;  // 13-bit frame length
constexpr uint8_t kAdtsProfileLc = 1;       // object type 2 minus 1

}  // namespace

// The position in the table is the 4-bit rate index of the header: 44100 gives 4. An unlisted rate
// gives -1, which Open refuses.
int AacSampleRateIndex(uint32_t sampleRate) {
  for (size_t i = 0; i < kAdtsRates.size(); ++i) {
    if (kAdtsRates[i] == sampleRate) return static_cast<int>(i);
  }
  return -1;
}

// Writes 7 bytes. frameLength includes the header and is spread over out[3] to out[5]: 519 puts 0
// in the low bits of out[3], 0x40 in out[4] and 7 in the top bits of out[5].
void WriteAdtsHeader(uint8_t* out, int rateIndex, uint32_t channels, uint32_t frameLength) {
  out[0] = 0xFF;
  out[1] = 0xF9;  // sync, MPEG-2, layer 0, no CRC
  // For 44100 Hz stereo this is 0x40 | 0x10 | 0 = 0x50; the low two channel bits follow in out[3].
  out[2] = static_cast<uint8_t>((kAdtsProfileLc << 6) | ((rateIndex & 0x0F) << 2) | ((channels >> 2) & 0x01));
  out[3] = static_cast<uint8_t>(((channels & 0x03) << 6) | ((frameLength >> 11) & 0x03));
  out[4] = static_cast<uint8_t>((frameLength >> 3) & 0xFF);
  out[5] = static_cast<uint8_t>(((frameLength & 0x07) << 5) | 0x1F);  // buffer fullness 0x7FF: variable rate
  out[6] = 0xFC;                                                     // one raw data block
}

CAacEncoder::~CAacEncoder() { Close(); }

void CAacEncoder::Close() {
  // The libav free calls accept null and reset the pointer, so Close may run twice or after a
  // half-finished Open.
  av_packet_free(&m_packet);
  av_frame_free(&m_frame);
  avcodec_free_context(&m_ctx);
  m_filled = 0;
  m_pending.clear();
}

// Starts from a closed state and returns to it on failure, so a null m_ctx is what tells the other
// methods that there is no encoder.
int CAacEncoder::Open(uint32_t sampleRate, uint32_t channels) {
  Close();
  const int rateIndex = AacSampleRateIndex(sampleRate);
  if (rateIndex < 0 || channels < 1 || channels > 2) return -1;
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return -1;
  m_ctx = avcodec_alloc_context3(codec);
  if (!m_ctx) return -1;
  m_ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  m_ctx->sample_rate = static_cast<int>(sampleRate);
  av_channel_layout_default(&m_ctx->ch_layout, static_cast<int>(channels));
  m_ctx->profile = FF_PROFILE_AAC_LOW;
  // 64 kbit/s per channel, less at low rates, where a frame cannot hold more.
  m_ctx->bit_rate = std::min<int64_t>(64000, 6 * static_cast<int64_t>(sampleRate)) * channels;
  m_ctx->time_base = AVRational{1, static_cast<int>(sampleRate)};
  if (avcodec_open2(m_ctx, codec, nullptr) < 0 || m_ctx->frame_size <= 0) {
    Close();
    return -1;
  }
  m_frame = av_frame_alloc();
  m_packet = av_packet_alloc();
  if (!m_frame || !m_packet) {
    Close();
    return -1;
  }
  m_frame->format = m_ctx->sample_fmt;
  m_frame->sample_rate = m_ctx->sample_rate;
  m_frame->nb_samples = m_ctx->frame_size;
  // The buffers are sized from the format, sample count and channel layout, so these have to be
  // set first.
  if (av_channel_layout_copy(&m_frame->ch_layout, &m_ctx->ch_layout) < 0 || av_frame_get_buffer(m_frame, 0) < 0) {
    Close();
    return -1;
  }
  m_rateIndex = rateIndex;
  m_channels = channels;
  m_filled = 0;
  m_pts = 0;
  return 0;
}

uint32_t CAacEncoder::InputSamples() const { return m_ctx ? static_cast<uint32_t>(m_ctx->frame_size) : 0; }

// 6144 bits are 768 bytes, so stereo needs 1536 plus the header.
uint32_t CAacEncoder::MaxOutputBytes() const {
  // At most 6144 bits per channel in one AAC frame, plus the header.
  return m_ctx ? 768 * m_channels + kAdtsHeaderSize : 0;
}

int64_t CAacEncoder::BitRate() const { return m_ctx ? m_ctx->bit_rate : 0; }

int32_t CAacEncoder::Profile() const { return m_ctx ? m_ctx->profile : 0; }

int CAacEncoder::Drain(const FrameSink& sink) {
  int frames = 0;
  for (;;) {
    const int rc = avcodec_receive_packet(m_ctx, m_packet);
    // EAGAIN only means that the encoder wants more input, so a result of 0 frames is normal.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return frames;
    if (rc < 0) return -1;
    const size_t total = kAdtsHeaderSize + static_cast<size_t>(m_packet->size);
    // A longer packet would not fit the header's length field; it is dropped and not counted.
    if (m_packet->size > 0 && total <= kAdtsMaxFrame) {
      m_out.resize(total);
      WriteAdtsHeader(m_out.data(), m_rateIndex, m_channels, static_cast<uint32_t>(total));
      std::copy(m_packet->data, m_packet->data + m_packet->size, m_out.begin() + kAdtsHeaderSize);
      // m_out is overwritten by the next packet, so the sink has to copy what it wants to keep.
      sink(m_out.data(), m_out.size(), InputSamples());
      ++frames;
    }
    av_packet_unref(m_packet);
  }
}

int CAacEncoder::Encode(const uint8_t* pcm, size_t bytes, const FrameSink& sink) {
  if (!m_ctx) return -1;
  const size_t frameBytes = 2 * m_channels;
  const uint32_t frameSize = InputSamples();
  int frames = 0;
  auto take = [&](const uint8_t* p) {
    // The encoder may still hold the buffers of the frame sent last, so they are made writable
    // before the first sample of a new one.
    if (m_filled == 0 && av_frame_make_writable(m_frame) < 0) return false;
    for (uint32_t c = 0; c < m_channels; ++c) {
      // Each channel goes to its own plane, scaled to -1.0 up to just below 1.0: bytes 00 80 are
      // -32768 and give -1.0.
      const auto s = static_cast<int16_t>(static_cast<uint16_t>(p[2 * c] | (p[2 * c + 1] << 8)));
      reinterpret_cast<float*>(m_frame->extended_data[c])[m_filled] = static_cast<float>(s) / 32768.0f;
    }
    if (++m_filled < frameSize) return true;
    m_filled = 0;
    // Counted in samples, to match the time base of 1/sampleRate.
    m_frame->pts = m_pts;
    m_pts += frameSize;
    if (avcodec_send_frame(m_ctx, m_frame) < 0) return false;
    const int n = Drain(sink);
    if (n < 0) return false;
    frames += n;
    return true;
  };
  size_t i = 0;
  // Completes a sample split between calls: with 3 stereo bytes left over, 1 byte of the new input
  // is taken first.
  if (!m_pending.empty()) {
    while (m_pending.size() < frameBytes && i < bytes) m_pending.push_back(pcm[i++]);
    if (m_pending.size() < frameBytes) return 0;
    if (!take(m_pending.data())) return -1;
    m_pending.clear();
  }
  for (; i + frameBytes <= bytes; i += frameBytes) {
    if (!take(pcm + i)) return -1;
  }
  // Keeps the tail that is too short for all channels: 10 stereo bytes leave 2.
  m_pending.assign(pcm + i, pcm + bytes);
  return frames;
}
