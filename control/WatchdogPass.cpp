/*
 * Finds streams whose last video tick is too old and asks their clients to restart. A silent
 * stream gets its stop request set, its ticks restamped and OnReconnect called. As long as that
 * request stays set, later passes only log the stream while it is silent.
 */
#include "control/WatchdogPass.h"

#include <mutex>

#include "control/BriscaEntry.h"
#include "control/streams/Streamer.h"
#include "control/util/LockedSetting.h"
#include "control/util/debug_util.h"

namespace brisca {

namespace {
// A stream thread may stamp a frame after `now` was read; a tick up to this far ahead is fresh.
constexpr uint32_t kAheadMs = 60000;

brisca::LockedSetting<WatchdogTiming> g_timing;
}  // namespace

void SetWatchdogTiming(const WatchdogTiming& timing) { g_timing.Set(timing); }

WatchdogTiming GetWatchdogTiming() { return g_timing.Get(); }

void WatchdogPass(BRISCA_ENTRY* head, uint32_t now, const void* logObj) {
  const uint32_t silenceMs = GetWatchdogTiming().silenceMs;
  for (BRISCA_ENTRY* e = head; e; e = e->pNext) {
    // Unsigned subtraction survives the wrap of the tick: from 0xFFFFFF00 to 0x100 gives 512.
    const uint32_t age = now - e->dwLastVideoTick.load();
    // A tick 5 ms ahead of now gives an age of 4294967291, which the second test takes as fresh.
    if (age <= silenceMs || age > UINT32_MAX - kAheadMs) continue;
    CStreamer* s = e->pStreamer.get();
    if (!s) continue;  // no client yet: nothing to restart
    const uint32_t id = s->GetStreamId();
    if (s->GetStopRequest() != 0) {
      DebugLog("CheckRtspConnect", __FILE__, __LINE__, 0, logObj,
               "stream %x=%d,url=%s not recv buffer in %d miseconds,waitting for thread reconnect...\r\n", id,
               static_cast<int>(id), s->GetUrl().c_str(), static_cast<int>(now - s->GetRestartTick()));
      continue;
    }
    s->SetStopRequest(1);
    e->dwLastVideoTick.store(now);
    s->SetRestartTick(now);
    s->OnReconnect();
    // Stamped again so that the next silence period counts from this pass, whatever OnReconnect
    // did to the tick.
    e->dwLastVideoTick.store(now);
    DebugLog("CheckRtspConnect", __FILE__, __LINE__, 0, logObj,
             "stream %x=%d,url=%s not recv buffer in 10 seconds!\r\n", id, static_cast<int>(id), s->GetUrl().c_str());
  }
}

}  // namespace brisca
