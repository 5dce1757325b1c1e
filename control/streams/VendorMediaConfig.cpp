/*
 * Turns a parsed stream-start reply into separate video, audio and combined configuration blocks.
 * The output is zeroed first, and the later steps count on that for text terminators and unused
 * fields. The combined block is copied from the other two, so it has to be filled last.
 */
#include "control/streams/VendorMediaConfig.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kBothLabel[] = "VarnelH264";
constexpr uint32_t kVendorSampleSizeCode = 8;

// Copies a zero-terminated text of at most srcSize bytes into a zero-filled field.
void CopyText(char* field, size_t fieldSize, const char* src, size_t srcSize) {
  // strnlen bounds the read when the source has no terminator; fieldSize - 1 leaves the last zero
  // byte as the terminator.
  const size_t n = std::min(strnlen(src, srcSize), fieldSize - 1);
  std::memcpy(field, src, n);
}

}  // namespace

void FillVendorMediaConfig(const LIVE_STREAM_PARAM& p, VendorMediaConfig* out) {
  std::memset(out, 0, sizeof *out);

  MEDIA_CONFIG_VIDEO& v = out->video;
  CopyText(v.szCodecName, sizeof v.szCodecName, p.VideoEncoder, sizeof p.VideoEncoder);
  v.nWidth = static_cast<uint32_t>(p.Width);
  v.nHeight = static_cast<uint32_t>(p.Height);
  v.nFrameRate = static_cast<uint32_t>(p.Framerate);
  v.nBitRate = static_cast<uint32_t>(p.Bitrate);
  // A negative length becomes 0 and one beyond byConfig is cut to its size, so memcpy cannot write
  // past the field.
  const size_t configLength = static_cast<size_t>(std::clamp<int32_t>(p.ConfigLength, 0, sizeof v.byConfig));
  std::memcpy(v.byConfig, p.Config, configLength);
  v.nConfigLen = static_cast<uint32_t>(configLength);

  out->hasAudio = p.AudioEnable != 0;
  if (out->hasAudio) {
    MEDIA_CONFIG_AUDIO& a = out->audio;
    CopyText(a.szCodecName, sizeof a.szCodecName, p.AudioEncoder, sizeof p.AudioEncoder);
    a.nSampleRate = static_cast<uint32_t>(p.SampleRate);
    a.nBitsPerSample = static_cast<uint32_t>(p.SampleWidth);
    a.nChannels = static_cast<uint32_t>(p.Channels);
    a.nSampleSize = kVendorSampleSizeCode;
    a.nBitRate = static_cast<uint32_t>(p.AudioBitrate);
  }

  MEDIA_CONFIG_BOTH& b = out->both;
  std::memcpy(b.szLabel, kBothLabel, sizeof kBothLabel);
  b.bVideo = 1;
  b.video = v;
  b.bAudio = out->hasAudio ? 1 : 0;
  if (out->hasAudio) b.audio = out->audio;
}
