// Fills the MediaRecv blocks of an RTSP stream from the session description.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "control/include/brisca/MediaConfig.h"
#include "control/streams/SdpParser.h"

// Decodes hexadecimal text ("1210") into bytes; false for an odd count or a non-hex digit.
bool ParseGeneralConfig(std::string_view hex, std::vector<uint8_t>* out);

// The fmtp "config" text of a medium, or "configuration" when "config" is empty.
std::string_view MediaConfigText(const SdpMedium& medium);

// MPEG-4 audio sampling frequency for an index; 0 for 13 to 15 and beyond.
uint32_t AacSampleRate(uint32_t index);

// Channels of an MPEG-4 AudioSpecificConfig's channel configuration (1 to 6 as they are, 7 is
// 8 channels); 2 when the configuration is 0, above 7 or cannot be read.
uint32_t AacChannelCount(const std::vector<uint8_t>& config);

// Copies text into a zero-filled NUL-terminated field of fieldSize bytes; a longer text is cut
// and logged with label.
void CopyCodecName(char* field, size_t fieldSize, std::string_view text, const char* label);

// Zeroes *out and fills it from medium. label prefixes the log lines.
void FillVideoConfig(const SdpMedium& medium, const char* label, MEDIA_CONFIG_VIDEO* out);
void FillAudioConfig(const SdpMedium& medium, const char* label, MEDIA_CONFIG_AUDIO* out);

// Zeroes *out and writes the label "VarnelH264".
void ResetBothConfig(MEDIA_CONFIG_BOTH* out);
