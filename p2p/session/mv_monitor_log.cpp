/*
 * Passes text lines to one host callback, filtered by a level mask. MonitorLogOut builds its own
 * stamped lines, while MonitorLogHook forwards finished engine lines. Callback and mask are
 * atomics, so logging takes no lock here; the mutex only serialises installation.
 */
#include "p2p/session/mv_monitor_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_time.h"

namespace {
constexpr uint32_t kLineMax = 1024;
std::atomic<MV_LOG_OUTPUT> g_host{nullptr};
std::atomic<uint32_t> g_mask{1};
std::mutex g_install;

// The range test comes first because shifting a 32-bit value by 32 or more is undefined. Mask 5
// passes levels 0 and 2.
bool Passes(uint32_t level) { return level < 32 && (g_mask.load() & (1u << level)) != 0; }
}  // namespace

void MonitorLogInstall(MV_LOG_OUTPUT cb) {
  if (cb == nullptr) return;
  std::lock_guard<std::mutex> guard(g_install);
  if (g_host.load() != nullptr) return;
  g_host.store(cb);
  if (mvLogOpen(65535, nullptr, "monitor") != 0) mvLogAddOutput(&MonitorLogHook);
}

void MonitorLogOut(uint32_t level, const char* format, ...) {
  const MV_LOG_OUTPUT host = g_host.load();
  if (host == nullptr || !Passes(level)) return;
  char line[kLineMax + 1];
  const uint32_t t = mvLocalTimeText(line, sizeof line);
  if (t == 0 || t + 2 >= kLineMax) return;
  line[t] = ':';
  line[t + 1] = ' ';
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line + t + 2, kLineMax - t - 2, format, args);
  va_end(args);
  const uint32_t end = t + 2 + static_cast<uint32_t>(n < 0 ? kLineMax : n);
  // The limit counts the newline but not the terminator: with a 19-byte time, 1002 bytes of text
  // still fit and 1003 drop the line.
  if (n < 0 || end + 1 > kLineMax) return;
  line[end] = '\n';
  line[end + 1] = 0;
  host(level, line);
}

void MonitorLogHook(uint32_t, const char* line) {
  const MV_LOG_OUTPUT host = g_host.load();
  if (host != nullptr && Passes(0)) host(0, line);
}

void MonitorSetLogMask(uint32_t mask) { g_mask.store(mask); }
uint32_t MonitorLogMask() { return g_mask.load(); }
