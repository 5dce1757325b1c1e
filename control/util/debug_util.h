// The control's diagnostic log: daily files and UDP datagrams, as "player_dbg.cfg" says, and
// stderr when the environment holds BRISCA_LOG_STDERR=1 as the log starts (the first DebugInit).
#pragma once
#include <cstdint>
#include <ctime>

// Reference-counted start and stop of the process-wide log.
int DebugInit();
int DebugRelease();

// Writes one line; 0, or -1 when every output is off or a UDP send fell short.
int DebugLog(const char* func, const char* file, int line, int level, const void* obj, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));

// Non-zero when showp2plog= asks for the P2P engine's own lines.
int DebugShowP2PLog();

#define BSC_LOG(obj, ...) DebugLog(__FUNCTION__, __FILE__, __LINE__, 0, (obj), __VA_ARGS__)

// Local seconds source of the log's stamps, file names and day changes.
using DebugClock = std::time_t (*)();

// Settings of the log that hosts and tests may change; take effect at once.
struct DebugLogSettings {
  // UDP port of the log receiver; 0: $BRISCA_LOG_MONITOR_PORT when set, else 3000.
  uint16_t monitorPort = 0;
  // nullptr: the system clock.
  DebugClock clock = nullptr;
};

void DebugSetLogSettings(const DebugLogSettings& settings);
DebugLogSettings DebugGetLogSettings();
