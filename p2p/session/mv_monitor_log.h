// The monitor's log toward the host: one process-wide host callback (the first
// one given to mvInitialize), and a level mask (default 1: only level 0 lines).
#pragma once
#include <cstdint>

#include "p2p/session/mv_monitor.h"

// Installs cb as the host callback when none is installed yet; then opens the
// engine log ("monitor", mask 65535) and adds MonitorLogHook to it.
void MonitorLogInstall(MV_LOG_OUTPUT cb);
// "YYYY-MM-DD,hh:mm:ss: text\n" to the host callback when bit level of the mask
// is set; lines of more than 1024 bytes are dropped.
void MonitorLogOut(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// An engine log output: every line to the host callback at level 0.
void MonitorLogHook(uint32_t level, const char* line);

void MonitorSetLogMask(uint32_t mask);
uint32_t MonitorLogMask();
