// Where a media sink puts its frames: one output ring and the watchdog's last-data tick.
#pragma once
#include <atomic>
#include <cstdint>

class COutputRingBuffer;

struct MediaSinkTarget {
  COutputRingBuffer* ring = nullptr;           // null: frames are dropped
  std::atomic<uint32_t>* lastTick = nullptr;   // the entry's dwLastVideoTick or dwLastAudioTick
};

// Timing constants of the sinks; tests shrink them.
struct MediaSinkTimings {
  uint32_t backPressureSleepMs = 5;   // pause before a video write into a ring with < 3 free slots
  uint32_t frameRateLogMs = 20000;    // period of the video frame-rate log line
};
