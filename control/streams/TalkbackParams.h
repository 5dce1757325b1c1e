// What a device grants for talk-back audio (its start reply), and whether this system can
// capture and send it.
#pragma once
#include <cstdint>
#include <string>

#include "platform/audio.h"

inline constexpr uint32_t kTalkbackAudioG711 = 0;
inline constexpr uint32_t kTalkbackAudioAac = 1;
inline constexpr uint32_t kG711SampleRate = 8000;

struct TalkbackParams {
  uint32_t sameConnection = 0;  // 1: packets go on the stream's own link, 0: RTP
  std::string deviceAddr;       // RTP destination: dotted address or host name
  uint32_t rtpRecvPort = 0;     // the device's RTP port
  uint32_t audioType = kTalkbackAudioG711;
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  uint32_t bitsPerSample = 0;
};

// Results of CheckTalkbackParams; a refusal means event 78 with TalkbackRefusalText and
// nothing starts.
enum : int32_t {
  kTalkbackAccepted = 0,
  kTalkbackBadAudioFormat = -1,   // AAC at a rate, width or channel count the encoder has not
  kTalkbackNoRtpDestination = -2, // RTP without a device address or port
};

// G.711 always captures 8000 Hz, 16-bit mono; AAC captures the granted rate (one of the 13
// ADTS rates), 1 or 2 channels, 16 bits. On acceptance *capture (when given) is the format to
// capture in.
int32_t CheckTalkbackParams(const TalkbackParams& params, brisca::AudioCaptureFormat* capture);

// The text of event 78 for a refusal; prefix is the stream's log name.
std::string TalkbackRefusalText(int32_t code, const char* prefix, const TalkbackParams& params);
