/*
 * Decides whether the talk-back audio a device offers can be sent, and words the refusal when it
 * cannot. The audio format is checked before the RTP destination, so an offer that fails both is
 * reported as a bad format.
 */
#include "control/streams/TalkbackParams.h"

#include <cstdio>

#include "control/streams/AacEncoder.h"

int32_t CheckTalkbackParams(const TalkbackParams& params, brisca::AudioCaptureFormat* capture) {
  brisca::AudioCaptureFormat format;
  if (params.audioType == kTalkbackAudioAac) {
    if (AacSampleRateIndex(params.sampleRate) < 0 || params.channels < 1 || params.channels > 2 ||
        params.bitsPerSample != 16)
      return kTalkbackBadAudioFormat;
    format.sampleRate = params.sampleRate;
    format.channels = params.channels;
  } else {
    // Every audio type other than AAC lands here, and the rate, channels and width in params are
    // ignored.
    format.sampleRate = kG711SampleRate;
    format.channels = 1;
  }
  format.bitsPerSample = 16;
  if (!params.sameConnection &&
      (params.deviceAddr.empty() || params.rtpRecvPort == 0 || params.rtpRecvPort >= 65535))
    return kTalkbackNoRtpDestination;
  // Reached only on acceptance, so a refusal leaves the caller's format untouched.
  if (capture) *capture = format;
  return kTalkbackAccepted;
}

std::string TalkbackRefusalText(int32_t code, const char* prefix, const TalkbackParams& params) {
  // A long prefix or address is cut to fit: snprintf writes at most 511 characters and the
  // terminator.
  char text[512];
  if (code == kTalkbackNoRtpDestination) {
    std::snprintf(text, sizeof text, "%s StartAudio not allowed, no RTP destination (address=\"%s\", port=%u)!",
                  prefix ? prefix : "", params.deviceAddr.c_str(), params.rtpRecvPort);
  } else {
    std::snprintf(text, sizeof text,
                  "%s StartAudio not allowed, audio format not supported (audiotype=%u, samplerate=%u, bits=%u, "
                  "channels=%u)!",
                  prefix ? prefix : "", params.audioType, params.sampleRate, params.bitsPerSample, params.channels);
  }
  return text;
}
