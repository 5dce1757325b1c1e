// Receiver of captured PCM audio.
#pragma once
#include <cstdint>

// Event codes the capture side reports.
enum : int32_t {
  AUDIO_EVENT_CAPTURE_FAILED = 1,  // a capture step failed; capturing goes on
  AUDIO_EVENT_CAPTURE_ENDED = 2,
};

class CAudioFrameHandler {
 public:
  // One block of captured audio; size in bytes.
  virtual int32_t OnAudioFrame(const uint8_t* data, uint32_t size) = 0;
  virtual int32_t OnAudioEvent(int32_t code, int32_t param) = 0;
  virtual ~CAudioFrameHandler() = default;
};
