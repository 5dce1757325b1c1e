#include "p2p/transport/mv_globals.h"

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_sandbox.h"
#include "p2p/transport/mv_sysnet.h"
#include "p2p/transport/mv_timer.h"

// Steps 1 and 3 join here, in their places, when their owners exist.
void mvGlobalsBuild() {
  mvTimerImp();
  mvSysNetGet();
  mvLogGet();
  mvSandboxGet();
}

void mvGlobalsTeardown() {
  mvSandboxDestroy();
  mvLogDestroy();
  mvSysNetDestroy();
  mvTimerDestroy();
}
