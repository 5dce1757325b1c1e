// The vendor stream-start reply as the client reads it into the MediaRecv blocks: any text
// gives blocks whose texts end inside their fields and whose lengths fit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/streams/VendorMediaConfig.h"
#include "control/streams/VendorMessageParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  LIVE_STREAM_PARAM param;
  if (GetLiveStreamParam(text.c_str(), param) < 0) return 0;
  VendorMediaConfig blocks;
  FillVendorMediaConfig(param, &blocks);
  const MEDIA_CONFIG_VIDEO& v = blocks.video;
  if (v.nConfigLen > sizeof v.byConfig) std::abort();
  if (!std::memchr(v.szCodecName, 0, sizeof v.szCodecName)) std::abort();
  if (!std::memchr(blocks.audio.szCodecName, 0, sizeof blocks.audio.szCodecName)) std::abort();
  if (blocks.hasAudio != (param.AudioEnable != 0)) std::abort();
  const MEDIA_CONFIG_BOTH& b = blocks.both;
  if (std::strcmp(b.szLabel, "VarnelH264") != 0 || b.bVideo != 1 || b.bAudio != (blocks.hasAudio ? 1 : 0)) std::abort();
  if (std::memcmp(&b.video, &v, sizeof v) != 0) std::abort();
  if (blocks.hasAudio && std::memcmp(&b.audio, &blocks.audio, sizeof b.audio) != 0) std::abort();
  return 0;
}
