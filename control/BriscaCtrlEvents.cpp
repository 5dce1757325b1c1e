// The hidden window's procedure: records posted by worker threads become events on the
// host's thread, fired to every advised sink; then the records are freed.
#include <memory>

#include "control/ComBoundary.h"

#include "control/BriscaCtrl.h"
#include "control/streams/ControlMessages.h"
#include "control/util/debug_util.h"

namespace {

// Overwrites v without clearing it, so v must not own a string or object yet; the callers pass
// fresh array slots.
void SetI4(VARIANT& v, LONG x) {
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = x;
}

// A pointer-sized value: the block stays reachable whole on a 64-bit host.
void SetPointer(VARIANT& v, const void* p) {
  VariantInit(&v);
  v.vt = VT_I8;
  v.llVal = static_cast<LONGLONG>(reinterpret_cast<intptr_t>(p));
}

// Releases the self-reference taken while firing, after the handler is done with the object.
struct SelfRef {
  // Needs a non-null pointer. The reference is dropped when the guard leaves its scope, on each
  // way out of it.
  explicit SelfRef(IUnknown* u) : u_(u) { u_->AddRef(); }
  ~SelfRef() { u_->Release(); }
  IUnknown* u_;
};

}  // namespace

HRESULT CBriscaCtrl::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (ppEnum) *ppEnum = nullptr;
    return E_NOTIMPL;
  });
}

HRESULT CBriscaCtrl::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    if (riid != DIID__IBriscaCtrlEvents) return CONNECT_E_NOCONNECTION;
    *ppCP = &m_cpEvents;
    // This reference belongs to the caller, who must Release it.
    m_cpEvents.AddRef();
    return S_OK;
  });
}

// Packs the four event parameters last to first, as DISPPARAMS requires: args[3] is StreamID, the
// first parameter, and args[0] is pData, the last. No arguments are named.
HRESULT CBriscaCtrl::Fire_NetworkEvent(LONG StreamID, LONG EventID, BSTR EventString, BYTE* pData) {
  VARIANT args[4];  // reverse order
  SetPointer(args[0], pData);
  VariantInit(&args[1]);
  args[1].vt = VT_BSTR;
  // The argument is a copy, so the VariantClear below frees only that copy and EventString stays
  // with the caller. The explicit length keeps embedded zeros.
  args[1].bstrVal = SysAllocStringLen(EventString, SysStringLen(EventString));
  SetI4(args[2], EventID);
  SetI4(args[3], StreamID);
  DISPPARAMS dp{args, nullptr, 4, 0};
  const HRESULT hr = m_cpEvents.Fire(DISPID_BRISCA_NETWORKEVENT, &dp);
  VariantClear(&args[1]);
  return hr;
}

// Same reversed order as Fire_NetworkEvent, but no argument owns memory, so nothing is cleared
// afterwards. pData is passed as a bare address, not copied.
HRESULT CBriscaCtrl::Fire_MediaRecv(LONG StreamID, LONG MediaType, BYTE* pData, LONG DataLength) {
  VARIANT args[4];
  SetI4(args[0], DataLength);
  SetPointer(args[1], pData);
  SetI4(args[2], MediaType);
  SetI4(args[3], StreamID);
  DISPPARAMS dp{args, nullptr, 4, 0};
  return m_cpEvents.Fire(DISPID_BRISCA_MEDIARECV, &dp);
}

// Each record message carries its record in wParam and must pass through FreePostedRecord exactly
// once, after the event has been fired.
LRESULT CBriscaCtrl::WindowProc(HWND, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    case WM_NETWORK_EVENT: {
      // A handler may drop the host's last reference to the control. This one keeps the object
      // alive until the case is left, after the record is freed.
      SelfRef hold(static_cast<IBriscaCtrl*>(this));
      auto* item = reinterpret_cast<NETWORK_EVENT_ITEM*>(wParam);
      // The id is tested as signed, so 0 and ids with the top bit set, such as 0x80000001, are
      // logged but not fired. The record is freed either way.
      if (static_cast<int32_t>(item->nStreamId) > 0) {
        BSC_LOG(this, "fire network event, streamid=%08x, event=%d\n", item->nStreamId, item->nEventId);
        Fire_NetworkEvent(static_cast<LONG>(item->nStreamId), static_cast<LONG>(item->nEventId), item->bstrText, nullptr);
      } else {
        BSC_LOG(this, "fire network event, bad streamid=%08x, event=%d\n", item->nStreamId, item->nEventId);
      }
      brisca::FreePostedRecord(uMsg, wParam, lParam);
      return 0;
    }
    case WM_MEDIA_RECV: {
      SelfRef hold(static_cast<IBriscaCtrl*>(this));
      auto* item = reinterpret_cast<MEDIA_RECV_ITEM*>(wParam);
      Fire_MediaRecv(static_cast<LONG>(item->nStreamId), static_cast<LONG>(item->nMediaType), item->pBlock,
                     static_cast<LONG>(item->nSize));
      if (item->nSize == 848)
        BSC_LOG(this, "free param addr=%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(item->pBlock)));
      brisca::FreePostedRecord(uMsg, wParam, lParam);
      return 0;
    }
    case WM_ALARM_EVENT:
    case WM_STATUS_EVENT: {
      SelfRef hold(static_cast<IBriscaCtrl*>(this));
      auto* item = reinterpret_cast<NETWORK_EVENT_ITEM*>(wParam);
      // Only an alarm hands its lParam to the host as pData; a status event passes null.
      Fire_NetworkEvent(static_cast<LONG>(item->nStreamId), static_cast<LONG>(item->nEventId), item->bstrText,
                        uMsg == WM_ALARM_EVENT ? reinterpret_cast<BYTE*>(lParam) : nullptr);
      brisca::FreePostedRecord(uMsg, wParam, lParam);
      return 0;
    }
    case WM_TIMER:  // the clients' 5000 ms window timers have no effect
      return 0;
    default:
      return 0;
  }
}

void CBriscaCtrl::DiscardQueuedRecords() {
  MSG m;
  // Takes out the queued messages numbered from WM_NETWORK_EVENT to WM_STATUS_EVENT and frees
  // their records without firing events. A new record message must be numbered inside this range,
  // or its records would be missed here.
  while (PeekMessage(&m, m_hWnd, WM_NETWORK_EVENT, WM_STATUS_EVENT, PM_REMOVE))
    brisca::FreePostedRecord(m.message, m.wParam, m.lParam);
}
