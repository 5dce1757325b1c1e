/*
 * Turns one medium of a session description into a fixed-size codec block. Both fill functions
 * zero the block first, so a path that gives up leaves a length of zero rather than stale bytes.
 * Configuration text is decoded from hex; without it video falls back to the SDP's parameter sets,
 * and audio to the rtpmap values and then to fixed defaults. Names and configurations that are too
 * long are cut to the field and logged.
 */
#include "control/streams/MediaConfigFill.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "control/util/HexDigit.h"
#include "control/util/debug_util.h"

namespace {

bool ContainsText(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

}  // namespace

// Empty text succeeds with no bytes, so callers that need data must check the size as well. On
// failure *out is left empty, not half decoded. The text 1210 gives 0x12 and 0x10.
bool ParseGeneralConfig(std::string_view hex, std::vector<uint8_t>* out) {
  out->clear();
  if (hex.size() % 2 != 0) return false;
  out->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = brisca::HexDigitValue(hex[i]);
    const int lo = brisca::HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      out->clear();
      return false;
    }
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

std::string_view MediaConfigText(const SdpMedium& medium) {
  const std::string_view config = medium.Fmtp("config");
  return config.empty() ? medium.Fmtp("configuration") : config;
}

uint32_t AacSampleRate(uint32_t index) {
  static constexpr uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
  return index < std::size(kRates) ? kRates[index] : 0;
}

uint32_t AacChannelCount(const std::vector<uint8_t>& config) {
  // Bit reader over the AudioSpecificConfig: object type (5 bits, 31 escapes 6 more), sampling
  // frequency index (4 bits, 15 is followed by 24 bits of frequency), channel configuration.
  size_t bit = 0;
  const auto read = [&](unsigned n, uint32_t* v) {
    // Checked before the first bit is taken, so a short configuration fails the read instead of
    // running past the vector.
    if (bit + n > config.size() * 8) return false;
    *v = 0;
    for (unsigned i = 0; i < n; ++i, ++bit) *v = *v << 1 | ((config[bit / 8] >> (7 - bit % 8)) & 1);
    return true;
  };
  uint32_t objectType = 0, index = 0, channels = 0, skip = 0;
  if (!read(5, &objectType) || (objectType == 31 && !read(6, &skip))) return 2;
  if (!read(4, &index) || (index == 15 && !read(24, &skip))) return 2;
  // For the bytes 0x12 0x10 the fields are object type 2, index 4 and channel configuration 2, so
  // the count is 2.
  if (!read(4, &channels) || channels == 0 || channels > 7) return 2;
  return channels == 7 ? 8 : channels;  // configuration 7 is 7.1
}

// fieldSize must be at least 1, since fieldSize - 1 is unsigned. The field is zeroed first and at
// most fieldSize - 1 bytes are copied, which keeps the terminator in place.
void CopyCodecName(char* field, size_t fieldSize, std::string_view text, const char* label) {
  std::memset(field, 0, fieldSize);
  size_t n = text.size();
  if (n > fieldSize - 1) {
    BSC_LOG(nullptr, "%s codec name of %zu characters cut to %zu\n", label, n, fieldSize - 1);
    n = fieldSize - 1;
  }
  std::memcpy(field, text.data(), n);
}

void FillVideoConfig(const SdpMedium& medium, const char* label, MEDIA_CONFIG_VIDEO* out) {
  std::memset(out, 0, sizeof *out);
  CopyCodecName(out->szCodecName, sizeof out->szCodecName, medium.codecName, label);
  out->nWidth = medium.width;
  out->nHeight = medium.height;
  out->nFrameRate = medium.frameRate;
  const std::string_view text = MediaConfigText(medium);
  std::vector<uint8_t> bytes;
  if (text.empty()) {
    // The SDP's parameter sets, as Annex B units, are the configuration of H.264 and H.265.
    static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
    for (const auto& unit : SdpParameterSets(medium)) {
      // Each parameter set gets its own start code, so a 10-byte set followed by a 4-byte one
      // takes 22 bytes.
      bytes.insert(bytes.end(), kStartCode, kStartCode + sizeof kStartCode);
      bytes.insert(bytes.end(), unit.begin(), unit.end());
    }
    if (bytes.empty()) {
      BSC_LOG(nullptr, "%s vol data not found!!!\n", label);
      // nConfigLen is still 0 here, which tells that there is no configuration; the name and the
      // picture size stay filled.
      return;
    }
  } else if (!ParseGeneralConfig(text, &bytes)) {
    BSC_LOG(nullptr, "%s parseGeneralConfigStr but vol data not found!!!\n", label);
    return;
  }
  size_t n = bytes.size();
  if (n > sizeof out->byConfig) {
    BSC_LOG(nullptr, "%s codec configuration of %zu bytes cut to %zu\n", label, n, sizeof out->byConfig);
    n = sizeof out->byConfig;
  }
  std::memcpy(out->byConfig, bytes.data(), n);
  out->nConfigLen = static_cast<uint32_t>(n);
}

void FillAudioConfig(const SdpMedium& medium, const char* label, MEDIA_CONFIG_AUDIO* out) {
  std::memset(out, 0, sizeof *out);
  CopyCodecName(out->szCodecName, sizeof out->szCodecName, medium.codecName, label);
  std::vector<uint8_t> config;
  // Empty text parses as success, so the size check is what sends a medium without configuration
  // to the later branches. Two bytes are needed to read the index.
  const bool readable = ParseGeneralConfig(MediaConfigText(medium), &config) && config.size() >= 2;
  // PCMU is tested first because its format is fixed; a configuration in the SDP is not used for
  // it.
  if (ContainsText(medium.codecName, "PCMU")) {
    out->nSampleRate = 8000;
    out->nBitsPerSample = 16;
    out->nChannels = 1;
    out->nSampleSize = 8;
    out->nBitRate = 64000;
  } else if (readable) {
    // MPEG-4 AudioSpecificConfig: 5 bits object type, 4 bits sampling-frequency index.
    const uint32_t index = static_cast<uint32_t>((config[0] & 7) << 1 | config[1] >> 7);
    // The index lies across two bytes: 0x12 0x10 gives (2 << 1) | 0 = 4, hence 44100 Hz.
    out->nSampleRate = AacSampleRate(index);
    out->nBitsPerSample = 16;
    out->nChannels = AacChannelCount(config);
    out->nSampleSize = 8;
    out->nBitRate = out->nSampleRate * 16 / 8;
    BSC_LOG(nullptr, "CRtspStream::Thread():parseGeneralConfigStr success! ");
    BSC_LOG(nullptr, "%s audio codec use aac\n", label);
    BSC_LOG(nullptr,
            "CRtspStream::Thread():%s audio config=%02x%02x, sampleindex=%d, samplerate = %d, "
            "bitspersample=16,channels=%d,bitrate=%d",
            label, config[0], config[1], static_cast<int>(index), static_cast<int>(out->nSampleRate),
            static_cast<int>(out->nChannels), static_cast<int>(out->nBitRate));
  } else if (medium.clockRate > 0 && medium.channels > 0) {
    // No configuration to read: the rtpmap says what the samples are (PCMA, L16...).
    const bool g711 = ContainsText(medium.codecName, "PCMA");
    out->nSampleRate = medium.clockRate;
    out->nBitsPerSample = 16;
    out->nChannels = medium.channels;
    out->nSampleSize = 8;
    // L16 at 44100 Hz with 2 channels gives 1411200; PCMA at 8000 Hz mono gives 64000, as for
    // PCMU.
    out->nBitRate = medium.clockRate * medium.channels * (g711 ? 8u : 16u);
    BSC_LOG(nullptr, "CRtspStream::Thread():%s audio from rtpmap, samplerate=%u, channels=%u, bitrate=%u", label,
            out->nSampleRate, out->nChannels, out->nBitRate);
  } else {
    out->nSampleRate = 16000;
    out->nBitsPerSample = 16;
    out->nChannels = 2;
    out->nSampleSize = 16;
    out->nBitRate = 16000;
    BSC_LOG(nullptr, "CRtspStream::Thread():parseGeneralConfigStr failed! ");
    BSC_LOG(nullptr, "CRtspStream::Thread(): samplerate=16000, bitspersample=16,channels=2,bitrate=1600");
  }
}

void ResetBothConfig(MEDIA_CONFIG_BOTH* out) {
  std::memset(out, 0, sizeof *out);
  // Needs 11 bytes in szLabel, terminator included.
  std::strcpy(out->szLabel, "VarnelH264");
}
