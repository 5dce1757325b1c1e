// The eight functions of the monitor interface.
#include "p2p/session/mv_monitor.h"

#include <cstring>

#include "p2p/session/mv_monitor_list.h"
#include "p2p/session/mv_monitor_log.h"

namespace {
// Longest full object name in bytes without its terminator, which is also what MV_INFO::szPeer can
// hold uncut.
constexpr size_t kNameMax = 127;
}

extern "C" {

int32_t mvInitialize(uint32_t* pInstID, uint32_t uMode, const char* lpszUser, const char* lpszPass,
                     const char* lpszSvrAddr, const char* lpszRelayList, const MV_INIT_PARAM* pParam,
                     MV_LOG_OUTPUT pfnLog) {
  // Goes before Initialize, so that lines logged while the instance starts, such as the refusal of
  // a bad argument, can already reach the callback.
  MonitorLogInstall(pfnLog);
  return mvMonitorList().Initialize(uMode, lpszUser, lpszPass, lpszSvrAddr, lpszRelayList, pParam, pInstID);
}

void mvCleanup(uint32_t InstId) { mvMonitorList().Cleanup(InstId); }

int32_t mvOpen(uint32_t InstId, const char* lpszCameraID, uint32_t* puSessID) {
  MonitorRef mon = mvMonitorList().Acquire(InstId);
  // The 5 is the length of the "_CMR_" prefix put before the id: 122 characters give 127 and pass,
  // 123 give 128 and are refused. The null tests stand first because strlen must not be given a
  // null pointer.
  if (!mon || lpszCameraID == nullptr || puSessID == nullptr || std::strlen(lpszCameraID) + 5 > kNameMax) {
    return MV_ERROR_BADPARAM;
  }
  return mon->Open(lpszCameraID, puSessID);
}

void mvClose(uint32_t InstId, uint32_t uSessID) {
  // An id without an instance is passed over in silence, since the function has no result to
  // report it with.
  if (MonitorRef mon = mvMonitorList().Acquire(InstId)) mon->Close(uSessID);
}

int32_t mvEvent(uint32_t InstId, uint32_t* puSessID, uint32_t* puEvent, uint32_t* puPrio, uint32_t uTimeout) {
  MonitorRef mon = mvMonitorList().Acquire(InstId);
  if (!mon) return MV_ERROR_BADPARAM;
  return mon->Event(puSessID, puEvent, puPrio, uTimeout);
}

int32_t mvRead(uint32_t InstId, uint32_t uSessID, uint8_t* pBuf, uint32_t uBufLen, uint32_t* puPrio) {
  MonitorRef mon = mvMonitorList().Acquire(InstId);
  // A bad id is answered here, before any of the other arguments is looked at.
  if (!mon) {
    MonitorLogOut(0, "CMVMonitorList::Read, bad instid");
    return MV_ERROR_BADPARAM;
  }
  return mon->Read(uSessID, pBuf, uBufLen, puPrio);
}

int32_t mvWrite(uint32_t InstId, uint32_t uSessID, const uint8_t* pData, uint32_t uDataLen, uint32_t uPriority) {
  MonitorRef mon = mvMonitorList().Acquire(InstId);
  if (!mon) return MV_ERROR_BADPARAM;
  return mon->Write(uSessID, pData, uDataLen, uPriority);
}

int32_t mvInfo(uint32_t InstId, uint32_t uSessID, MV_INFO* pInfo) {
  MonitorRef mon = mvMonitorList().Acquire(InstId);
  if (!mon) {
    MonitorLogOut(0, "CMVMonitorList::Info, bad instid");
    return MV_ERROR_BADPARAM;
  }
  return mon->Info(uSessID, pInfo);
}

}  // extern "C"
