// Session descriptions from DESCRIBE replies: parser, parameter sets, media blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "control/streams/MediaConfigFill.h"
#include "control/streams/SdpParser.h"

// Parses the input as SDP, runs each medium through the parameter-set and media-block code, then
// matches all media against their own names.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<SdpMedium> media = ParseSdp(text);
  std::vector<std::string> kinds;
  for (const SdpMedium& m : media) {
    SdpParameterSets(m);
    MEDIA_CONFIG_VIDEO v;
    MEDIA_CONFIG_AUDIO a;
    FillVideoConfig(m, "fuzz", &v);
    FillAudioConfig(m, "fuzz", &a);
    // The last byte of each codec name must be 0 even when a long name fills the field, and
    // nConfigLen must stay within byConfig.
    if (v.szCodecName[sizeof v.szCodecName - 1] != 0 || a.szCodecName[sizeof a.szCodecName - 1] != 0 ||
        v.nConfigLen > sizeof v.byConfig)
      std::abort();
    kinds.push_back(m.medium);
  }
  MatchSdpMedia(media, kinds);
  return 0;
}
