// One pass of the watchdog over the stream list: streams without video for too long are asked
// to restart.
#pragma once
#include <cstdint>

struct BRISCA_ENTRY;

namespace brisca {

struct WatchdogTiming {
  int32_t passIntervalMs = 3000;  // between passes
  int32_t waitStepMs = 100;       // how soon a stop ends the wait between passes
  uint32_t silenceMs = 10000;     // a stream with no video for longer is restarted
  uint32_t runningLogMs = 10000;  // between two "is running" lines
};
void SetWatchdogTiming(const WatchdogTiming& timing);
WatchdogTiming GetWatchdogTiming();

// The caller holds the stream-list lock. now is the u32 tick; differences wrap.
void WatchdogPass(BRISCA_ENTRY* head, uint32_t now, const void* logObj);

}  // namespace brisca
