// CBriscaCtrl::CheckRtspConnect: the watchdog's loop.
#include <mutex>

#include "control/BriscaCtrl.h"
#include "control/WatchdogPass.h"
#include "control/util/debug_util.h"
#include "platform/tick.h"

// Runs until the watchdog object stops being marked as running. Timings are read anew on each
// round, so a change takes effect on the next one.
void CBriscaCtrl::CheckRtspConnect(CThreadClass* watchdog) {
  BSC_LOG(this, "CBriscaCtrl::CheckRtspConnect enter main loop....");
  bool logged = false;
  uint32_t lastLog = 0;
  while (watchdog->IsRunning()) {
    const brisca::WatchdogTiming timing = brisca::GetWatchdogTiming();
    const uint32_t now = brisca::GetTickCount();
    // The flag forces a line on the first round, when lastLog holds no real time yet.
    if (!logged || now - lastLog > timing.runningLogMs) {
      BSC_LOG(this, "CBriscaCtrl::CheckRtspConnect is running,%d", static_cast<int>(now));
      logged = true;
      lastLog = now;
    }
    watchdog->WaitExit(timing.passIntervalMs, timing.waitStepMs);
    // Taken after the wait and released at the end of the round, so the list stays usable while
    // the loop sleeps.
    std::lock_guard<std::recursive_mutex> g(m_csEntryList);
    brisca::WatchdogPass(m_pEntryList, brisca::GetTickCount(), this);
  }
  BSC_LOG(this, "CBriscaCtrl::CheckRtspConnect exit main loop....");
}
