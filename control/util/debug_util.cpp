#include "control/util/debug_util.h"

int DebugInit() { return 0; }
int DebugRelease() { return 0; }
int DebugLog(const char*, const char*, int, int, const void*, const char*, ...) { return -1; }
int DebugShowP2PLog() { return 0; }
