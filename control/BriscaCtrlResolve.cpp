// The control's add-time host-name resolution and its watchdog object.
#include <new>

#include "control/BriscaCtrl.h"
#include "control/RtspCheckThread.h"
#include "control/util/addAPI.h"

BSTR CBriscaCtrl::GetUrlWithIp(BSTR url) { return GetUrlWithIpAtAdd(url, this); }

std::unique_ptr<CThreadClass> MakeWatchdog(CBriscaCtrl* owner) {
  return std::unique_ptr<CThreadClass>(new (std::nothrow) CRtspCheckThread(owner));
}
