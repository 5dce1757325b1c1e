/*
 * Runs the owner's CheckRtspConnect as the thread body, doing nothing without an owner.
 */
#include "control/RtspCheckThread.h"

#include "control/BriscaCtrl.h"

// Called here because in the base destructor Thread() would no longer resolve to this class.
CRtspCheckThread::~CRtspCheckThread() { Kill(-1); }

int32_t CRtspCheckThread::Thread() {
  if (m_pOwner) m_pOwner->CheckRtspConnect(this);
  return 0;
}
