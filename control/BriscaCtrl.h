// CBriscaCtrl: the control. It owns the stream list, the hidden window that receives
// what worker threads hand to the host, and (from the first add) the watchdog.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "control/BriscaConnectionPoint.h"
#include "control/BriscaEntry.h"
#include "control/StreamClientFactory.h"
#include "control/util/ThreadClass.h"
#include "control/include/brisca/BriscaCtrl_i.h"
#include "platform/window.h"

inline constexpr const char16_t* kHiddenWindowTitle = u"VARNEL_RTSP_CLIENT";

class CBriscaCtrl;
namespace brisca {
struct AddMethod;  // what differs between Add, AddEx and AddEx2
}
// The control's watchdog thread object (not started); null when it cannot be made.
std::unique_ptr<CThreadClass> MakeWatchdog(CBriscaCtrl* owner);

class CBriscaCtrl final : public IBriscaCtrl, public ISupportErrorInfo, public IConnectionPointContainer {
 public:
  // Constructs the control, runs FinalConstruct and hands out riid.
  static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv);

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IDispatch
  HRESULT GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  // IBriscaCtrl
  HRESULT Add(BSTR pUrl, BSTR pUser, BSTR pPassword, LONG* pStreamID) override;
  HRESULT Delete(LONG StreamID, LONG* pRetVal) override;
  HRESULT AddEx(BSTR pUrl, BSTR pUser, BSTR pPassword, LONG RTPOverRTSP, LONG* pStreamID) override;
  HRESULT SetTCS(BSTR strServer, USHORT usServerPort, LONG* pRetVal) override;
  HRESULT AddRemote(BSTR strSerialNumber, USHORT usPort, BSTR strStreamName, BSTR strUsername, BSTR strPassword,
                    LONG RTPOverRTSP, LONG* pStreamID) override;
  HRESULT StopAll(LONG* pRetVal) override;
  HRESULT StopStreams(LONG* stream_list, int32_t count, LONG* pRetVal) override;
  HRESULT RegisterReader(LONG StreamID, LONG ReaderID, LONG* pRetVal) override;
  HRESULT UnregisterReader(LONG StreamID, LONG ReaderID, LONG* pRetVal) override;
  HRESULT ReadOneVideoFrame(LONG StreamID, LONG ReaderID, BYTE* pVideoBuf, LONG* pVideoBufSize, BYTE* pExtraBuf,
                            LONG* pExtraBufSize, LONG* pRetVal) override;
  HRESULT ReadOneAudioFrame(LONG StreamID, LONG ReaderID, BYTE* pAudioBuf, LONG* pAudioBufSize, BYTE* pExtraBuf,
                            LONG* pExtraBufSize, LONG* pRetVal) override;
  HRESULT AddEx2(BSTR pUrl, BSTR pUser, BSTR pPassword, BSTR pVendorId, LONG RTPOverRTSP, LONG* pStreamID) override;
  HRESULT WritePTZString(LONG StreamID, BSTR PTZString, LONG* pRetVal) override;
  HRESULT SetAudioOn(LONG StreamID, LONG OnOffValue, LONG* pRetVal) override;

  // ISupportErrorInfo
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

  // IConnectionPointContainer: the one connection point is for _IBriscaCtrlEvents.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  // The hidden window; stream clients post their records to it.
  HWND GetHiddenWindow() const { return m_hWnd; }

  // The stream list; callers hold m_csEntryList while they use it.
  std::recursive_mutex& EntryListLock() { return m_csEntryList; }
  std::recursive_mutex& EntryUrlLock() { return m_csEntryUrl; }
  BRISCA_ENTRY*& EntryListHead() { return m_pEntryList; }

  // The watchdog's body, run on the watchdog thread until it is asked to stop.
  void CheckRtspConnect(CThreadClass* watchdog);
  CThreadClass* Watchdog() const { return m_pCheckThread.get(); }

  // Add-time host-name resolution: a new BSTR, the URL with its host replaced by an address.
  BSTR GetUrlWithIp(BSTR url);

  // Tests: stream clients from a factory of their own, and failing allocation steps.
  struct AddFaults {
    bool entry = false;
    bool videoRing = false;
    bool audioRing = false;
  };
  void SetStreamClientFactory(brisca::StreamClientFactory f) { m_factory = std::move(f); }
  void SetAddFaults(const AddFaults& f) { m_addFaults = f; }

 private:
  CBriscaCtrl();
  ~CBriscaCtrl();

  HRESULT FinalConstruct();
  void FinalRelease();
  LRESULT WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
  HRESULT Fire_NetworkEvent(LONG StreamID, LONG EventID, BSTR EventString, BYTE* pData);
  HRESULT Fire_MediaRecv(LONG StreamID, LONG MediaType, BYTE* pData, LONG DataLength);
  // Frees the records still queued for the window, without firing.
  void DiscardQueuedRecords();

  // Stops and frees every stream.
  void StopAllStreams();
  // Stops the thread of an unlinked entry and frees it with everything it owns.
  void ReleaseOneStream(BRISCA_ENTRY* entry);

  LONG AddStream(const brisca::AddMethod& m, BSTR pUrl, BSTR pUser, BSTR pPassword, BSTR pVendorId, LONG RTPOverRTSP);
  // Creates the watchdog on the first add and starts it on every add.
  void StartWatchdog(bool named);
  // A stream id that no listed stream has, never 0, within mask.
  uint32_t NewStreamId(uint32_t mask);
  bool IdInUse(uint32_t id);

  std::atomic<ULONG> m_cRef{0};
  BRISCA_ENTRY* m_pEntryList = nullptr;
  std::recursive_mutex m_csEntryList;
  std::recursive_mutex m_csEntryUrl;
  HWND m_hWnd = nullptr;
  std::unique_ptr<CThreadClass> m_pCheckThread;
  brisca::StreamClientFactory m_factory = brisca::MakeStreamClient;
  AddFaults m_addFaults;
  uint32_t m_nNextStreamId = 1;
  CBriscaConnectionPoint m_cpEvents{static_cast<IBriscaCtrl*>(this), this};
};
