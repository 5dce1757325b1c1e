// The MediaRecv blocks of a vendor-protocol stream, filled from its stream-start reply.
#pragma once
#include "control/include/brisca/MediaConfig.h"
#include "control/streams/LiveStreamParam.h"

struct VendorMediaConfig {
  MEDIA_CONFIG_VIDEO video;
  MEDIA_CONFIG_AUDIO audio;  // zero when the reply has no audio
  MEDIA_CONFIG_BOTH both;
  bool hasAudio;             // the reply's AudioEnable is not 0
};

// Zeroes *out and fills the three blocks from the reply.
void FillVendorMediaConfig(const LIVE_STREAM_PARAM& param, VendorMediaConfig* out);
