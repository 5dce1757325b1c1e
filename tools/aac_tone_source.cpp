/*
 * Generates a 440 Hz sine and encodes it on demand with libavcodec's AAC encoder. The constructor
 * prepares encoder, frame and packet and sets ok_ only after the last step succeeds; until then
 * Until returns nothing. samples_ is at once the phase of the sine, the pts of the next frame and
 * the clock compared with ms, so successive calls continue one unbroken tone.
 */
#include "tools/aac_tone_source.h"

#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

struct AacToneSource::Codec {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // The FFmpeg free functions accept null pointers, so this also cleans up after a constructor
  // that returned halfway.
  ~Codec() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

AacToneSource::AacToneSource(int sampleRate, int channels) : c_(std::make_unique<Codec>()), rate_(sampleRate) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec || !(c_->ctx = avcodec_alloc_context3(codec))) return;
  c_->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c_->ctx->sample_rate = sampleRate;
  av_channel_layout_default(&c_->ctx->ch_layout, channels);
  c_->ctx->bit_rate = 32000L * channels;
  c_->ctx->profile = FF_PROFILE_AAC_LOW;
  if (avcodec_open2(c_->ctx, codec, nullptr) < 0) return;
  c_->frame = av_frame_alloc();
  c_->packet = av_packet_alloc();
  if (!c_->frame || !c_->packet) return;
  c_->frame->format = AV_SAMPLE_FMT_FLTP;
  c_->frame->nb_samples = c_->ctx->frame_size;
  c_->frame->sample_rate = sampleRate;
  if (av_channel_layout_copy(&c_->frame->ch_layout, &c_->ctx->ch_layout) < 0 || av_frame_get_buffer(c_->frame, 0) < 0)
    return;
  ok_ = true;
}

// Defined here because unique_ptr needs the complete Codec to delete it.
AacToneSource::~AacToneSource() = default;

std::vector<std::pair<uint32_t, std::string>> AacToneSource::Until(uint32_t ms) {
  std::vector<std::pair<uint32_t, std::string>> out;
  if (!ok_) return out;
  const int n = c_->ctx->frame_size;
  // With 1024-sample frames at 8000 Hz the frames start at 0, 128 and 256 ms, so Until(200) on a
  // new source encodes two.
  while (samples_ * 1000 / static_cast<uint64_t>(rate_) < ms) {
    // The encoder may still hold a reference to the buffer of the previous frame.
    if (av_frame_make_writable(c_->frame) < 0) break;
    for (int ch = 0; ch < c_->ctx->ch_layout.nb_channels; ++ch) {
      auto* d = reinterpret_cast<float*>(c_->frame->data[ch]);
      for (int i = 0; i < n; ++i)
        d[i] = 0.2f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(samples_ + i) / rate_));
    }
    c_->frame->pts = static_cast<int64_t>(samples_);
    samples_ += static_cast<uint64_t>(n);
    if (avcodec_send_frame(c_->ctx, c_->frame) < 0) break;
    while (avcodec_receive_packet(c_->ctx, c_->packet) == 0) {
      // The time comes from the packet, since the encoder lags behind its input; its priming
      // packet has a negative pts, which becomes 0.
      const auto at = static_cast<uint32_t>(static_cast<uint64_t>(c_->packet->pts < 0 ? 0 : c_->packet->pts) * 1000 /
                                            static_cast<uint64_t>(rate_));
      out.emplace_back(at, std::string(reinterpret_cast<char*>(c_->packet->data), static_cast<size_t>(c_->packet->size)));
      av_packet_unref(c_->packet);
    }
  }
  return out;
}
