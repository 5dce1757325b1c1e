// Session description of a DESCRIBE reply: what each m-line says about its medium.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct SdpMedium {
  std::string medium;        // "video", "audio", "application"...
  int32_t payloadType = -1;  // first format of the m-line, -1 when not a number
  std::string codecName;     // rtpmap encoding name (or that of a static payload type)
  uint32_t clockRate = 0;    // rtpmap clock rate, 0 when unknown
  uint32_t channels = 0;     // rtpmap channels; 1 for audio that names none, 0 for other media
  uint32_t width = 0;        // a=x-dimensions or a=cliprect
  uint32_t height = 0;
  uint32_t frameRate = 0;    // a=framerate or a=x-framerate, whole frames per second
  std::string control;       // a=control
  // fmtp parameters of the m-line's format in their order; names lower-cased, values trimmed.
  std::vector<std::pair<std::string, std::string>> fmtp;

  // The value of an fmtp parameter (name in lower case), or "" when absent.
  std::string_view Fmtp(std::string_view name) const;
};

// Every m-line of text in order. Lines may end in CR LF or LF; lines that cannot be read are
// skipped. Lines before the first m-line describe the session and are not kept.
std::vector<SdpMedium> ParseSdp(std::string_view text);

// Parameter-set units carried in the medium's fmtp: H.264 sprop-parameter-sets (comma-separated
// Base64), H.265 sprop-vps, sprop-sps and sprop-pps. Bare units without start codes, in the
// order VPS, SPS, PPS; units that do not decode are left out.
std::vector<std::vector<uint8_t>> SdpParameterSets(const SdpMedium& medium);

// For each opened stream (its medium: "video", "audio", "application", "text"), the index of
// its m-line, or -1. Streams follow the m-lines in order; m-lines that got no stream (an
// unknown medium, or a medium left out by the client) are passed over.
std::vector<int> MatchSdpMedia(const std::vector<SdpMedium>& media, const std::vector<std::string>& streamMedia);
