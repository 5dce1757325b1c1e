/*
 * Announces an accepted stream start to the stream's owner. The reply is logged, converted into
 * configuration blocks and posted in a fixed order: video, audio if enabled, then both combined.
 * The entry's tick stamps are renewed last, after the posts.
 */
#include "control/streams/VendorStreamStart.h"

#include <algorithm>
#include <string>

#include "control/BriscaEntry.h"
#include "control/include/brisca/BriscaEvents.h"
#include "control/streams/ControlMessages.h"
#include "control/streams/Streamer.h"
#include "control/streams/VendorMediaConfig.h"
#include "control/util/debug_util.h"
#include "platform/tick.h"

namespace {

std::string HexText(const uint8_t* data, int32_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int32_t i = 0; i < length; ++i) {
    // High half first, so the byte 0x4f becomes 4f.
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}

}  // namespace

void ReportVendorStreamStart(CStreamer& stream, const char* label, const LIVE_STREAM_PARAM& p) {
  const std::string config = HexText(p.Config, std::clamp<int32_t>(p.ConfigLength, 0, sizeof p.Config));
  BSC_LOG(&stream,
          "%s: start stream OK, video codec = %s, audio codec = %s, audio=%d, mcast=%d, mcast ip=%x, vport=%d, "
          "aport=%d!\nconfig:%s\n",
          label, p.VideoEncoder, p.AudioEncoder, p.AudioEnable, p.Multicast, p.MulticastAddress, p.VideoPort,
          p.AudioPort, config.c_str());

  // Needs no initialiser, because FillVendorMediaConfig zeroes the whole struct before filling it.
  VendorMediaConfig blocks;
  FillVendorMediaConfig(p, &blocks);
  CBriscaCtrl* owner = stream.GetOwner();
  const uint32_t id = stream.GetStreamId();
  brisca::PostMediaRecv(owner, id, MEDIA_TYPE_VIDEO_CONFIG, &blocks.video, sizeof blocks.video);
  if (blocks.hasAudio) brisca::PostMediaRecv(owner, id, MEDIA_TYPE_AUDIO_CONFIG, &blocks.audio, sizeof blocks.audio);
  brisca::PostMediaRecv(owner, id, MEDIA_TYPE_BOTH_CONFIG, &blocks.both, sizeof blocks.both);

  // One reading serves both stamps, so they start out equal; the audio stamp is set even when the
  // reply has no audio.
  const uint32_t now = brisca::GetTickCount();
  BRISCA_ENTRY* e = stream.GetEntry();
  e->dwLastVideoTick = now;
  e->dwLastAudioTick = now;
}
