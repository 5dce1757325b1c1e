// CRtspCheckThread: the control's watchdog thread; its body is CBriscaCtrl::CheckRtspConnect.
#pragma once
#include "control/util/ThreadClass.h"

class CBriscaCtrl;

class CRtspCheckThread : public CThreadClass {
 public:
  explicit CRtspCheckThread(CBriscaCtrl* owner) : m_pOwner(owner) {}
  ~CRtspCheckThread() override;
  int32_t Thread() override;

 private:
  CBriscaCtrl* m_pOwner;
};
