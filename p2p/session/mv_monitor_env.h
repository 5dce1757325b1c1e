// What a monitor instance takes from its surroundings: its timing, the makers
// of its node and data class, and the local-address choice. Tests shrink the
// timing and put fakes in; an instance copies the values when it is created.
#pragma once
#include <cstdint>

#include "p2p/session/mv_class.h"
#include "p2p/session/mv_class_data.h"
#include "p2p/session/mv_inode.h"
#include "p2p/transport/mv_addr.h"

struct MonitorTiming {
  uint32_t tickMs = 50;            // period of the instance timer; 0 registers none (tests tick by hand)
  uint32_t ticksPerSecond = 20;    // timer calls per one-second tick
  uint32_t postRetryMs = 100;      // a restart that cannot be queued waits this long before the next try
  uint32_t postTries = 256;
  uint32_t restartPauseMs = 30;    // node stop of a restart
  uint32_t cleanupPauseMs = 50;    // node stop of a clean-up
  uint32_t startFailDelay = 5;     // seconds before the next node start after a failed one
  uint32_t closeWaitSeconds = 15;  // a closed session's peer object waits this long for the close answer
};

struct MonitorEnv {
  MonitorTiming timing;
  IMVNode* (*createNode)() = &mvNodeCreate;
  IMVClass* (*createDataClass)() = &mvDataClassCreate;
  // The local address toward the server; 1/0.
  uint32_t (*selectAddr)(MV_ADDR* local, const MV_ADDR* remote) = nullptr;
};

// The process-wide values new instances copy.
MonitorEnv& mvMonitorEnv();
