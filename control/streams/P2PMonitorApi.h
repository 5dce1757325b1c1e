// The P2P engine's monitor functions as the P2P stream client calls them: one table per
// process, the engine's own functions unless a test puts another in.
#pragma once
#include "p2p/session/mv_monitor.h"

struct P2PMonitorApi {
  decltype(&mvInitialize) initialize;
  decltype(&mvCleanup) cleanup;
  decltype(&mvOpen) open;
  decltype(&mvClose) close;
  decltype(&mvEvent) event;
  decltype(&mvRead) read;
  decltype(&mvWrite) write;
  decltype(&mvInfo) info;
};

namespace brisca {

// The table in use.
const P2PMonitorApi& GetP2PMonitorApi();
// Replaces the table for streams that start from now on; null restores the default. The table
// must outlive every stream thread that took it.
void SetP2PMonitorApi(const P2PMonitorApi* api);
// The table used when none was set.
const P2PMonitorApi& DefaultP2PMonitorApi();

}  // namespace brisca
