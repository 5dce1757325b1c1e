#include "control/BriscaCtrl.h"

#include "control/ComBoundary.h"

#include <new>

#include "control/BriscaModule.h"
#include "control/include/brisca/BriscaResults.h"
#include "control/streams/P2PCommands.h"
#include "control/streams/Streamer.h"
#include "control/util/debug_util.h"

CBriscaCtrl::CBriscaCtrl() { brisca::ModuleLock(); }

CBriscaCtrl::~CBriscaCtrl() { brisca::ModuleUnlock(); }

HRESULT CBriscaCtrl::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  CBriscaCtrl* ctrl = new (std::nothrow) CBriscaCtrl();
  if (!ctrl) return E_OUTOFMEMORY;
  ctrl->AddRef();  // creation reference
  HRESULT hr = ctrl->FinalConstruct();
  if (FAILED(hr)) {
    // FinalConstruct undid its own steps; FinalRelease does not run.
    delete ctrl;
    return hr;
  }
  hr = ctrl->QueryInterface(riid, ppv);
  ctrl->Release();
  return hr;
}

HRESULT CBriscaCtrl::FinalConstruct() {
  // Sockets need no start-up here.
  DebugInit();
  m_pEntryList = nullptr;
  m_hWnd = CreateWindowEx(0, kHiddenWindowTitle, WS_POPUP, 0, 0, 100, 100, nullptr,
                          [this](HWND h, UINT m, WPARAM w, LPARAM l) { return WindowProc(h, m, w, l); });
  if (m_hWnd) return S_OK;
  DWORD err = GetLastError();
  if (err == 0) err = ERROR_NOT_ENOUGH_QUOTA;
  DebugRelease();
  return HRESULT_FROM_WIN32(err);
}

void CBriscaCtrl::FinalRelease() {
  BSC_LOG(this, "FinalRelease(): before StopAllStreams\n");
  StopAllStreams();
  if (m_pCheckThread) {
    m_pCheckThread->Kill(-1);
    m_pCheckThread.reset();
  }
  BSC_LOG(this, "FinalRelease(): after StopAllStreams\n");
  if (m_hWnd && IsWindow(m_hWnd)) {
    DiscardQueuedRecords();
    DestroyWindow(m_hWnd);
  }
  m_hWnd = nullptr;
  BSC_LOG(this, "FinalRelease(): before DebugRelease\n");
  DebugRelease();
  BSC_LOG(this, "FinalRelease(): after DebugRelease\n");
}

HRESULT CBriscaCtrl::QueryInterface(REFIID riid, void** ppv) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IBriscaCtrl) {
      *ppv = static_cast<IBriscaCtrl*>(this);
    } else if (riid == IID_ISupportErrorInfo) {
      *ppv = static_cast<ISupportErrorInfo*>(this);
    } else if (riid == IID_IConnectionPointContainer) {
      *ppv = static_cast<IConnectionPointContainer*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  });
}

ULONG CBriscaCtrl::AddRef() { return ++m_cRef; }

ULONG CBriscaCtrl::Release() {
  const ULONG n = --m_cRef;
  if (n == 0) {
    m_cRef = 1;  // guards against re-entry while releasing
    FinalRelease();
    delete this;
  }
  return n;
}

HRESULT CBriscaCtrl::InterfaceSupportsErrorInfo(REFIID riid) { return riid == IID_IBriscaCtrl ? S_OK : S_FALSE; }

HRESULT CBriscaCtrl::SetTCS(BSTR, USHORT, LONG* pRetVal) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!pRetVal) return E_POINTER;
    *pRetVal = 0;
    return S_OK;
  });
}

namespace {
// The P2P commands of an entry's client, when the entry is a P2P stream.
IP2PCommands* P2PClient(BRISCA_ENTRY* e) {
  return (e && e->nIsP2P) ? dynamic_cast<IP2PCommands*>(e->pStreamer.get()) : nullptr;
}
}  // namespace

// PTZ and talk-back reach only P2P streams; each client operation just queues a request.
HRESULT CBriscaCtrl::WritePTZString(LONG StreamID, BSTR PTZString, LONG* pRetVal) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!pRetVal) return E_POINTER;
    BSC_LOG(this, "CBriscaCtrl: begin WritePTZString StreamId=%ld.", static_cast<long>(StreamID));
    std::lock_guard<std::recursive_mutex> g(m_csEntryList);
    BRISCA_ENTRY* e = brisca::entry_list::FindById(m_pEntryList, static_cast<uint32_t>(StreamID));
    if (auto* p2p = P2PClient(e)) {
      const int ret = p2p->PtzControl(brisca::BstrToUtf8(PTZString).c_str());
      BSC_LOG(this, "CBriscaCtrl: WritePTZString ret = %d", ret);
      *pRetVal = ret;
      return S_OK;
    }
    BSC_LOG(this, "CBriscaCtrl: WritePTZString failed, not find StreamId=%ld item.", static_cast<long>(StreamID));
    *pRetVal = BRISCA_NOT_P2P_STREAM;
    return S_OK;
  });
}

HRESULT CBriscaCtrl::SetAudioOn(LONG StreamID, LONG OnOffValue, LONG* pRetVal) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!pRetVal) return E_POINTER;
    BSC_LOG(this, "CBriscaCtrl: begin SetAudioOn StreamId=%ld.", static_cast<long>(StreamID));
    std::lock_guard<std::recursive_mutex> g(m_csEntryList);
    BRISCA_ENTRY* e = brisca::entry_list::FindById(m_pEntryList, static_cast<uint32_t>(StreamID));
    if (auto* p2p = P2PClient(e)) {
      const int ret = p2p->SetAudioOn(OnOffValue);
      BSC_LOG(this, "CBriscaCtrl: SetAudioOn ret = %d", ret);
      *pRetVal = ret;
      return S_OK;
    }
    BSC_LOG(this, "CBriscaCtrl: SetAudioOn failed, not find StreamId=%ld item.", static_cast<long>(StreamID));
    *pRetVal = BRISCA_NOT_P2P_STREAM;
    return S_OK;
  });
}
