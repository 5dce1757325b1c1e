// Adding and stopping streams. Stream creation is not wired yet: the add methods refuse every
// URL (-1) until the stream clients are in place, so the list stays empty.
#include "control/BriscaCtrl.h"
#include "control/streams/Streamer.h"

// A null pStreamID fails the call itself, while a refused stream is a successful call with -1 as
// its id. The other add methods keep the same contract.
HRESULT CBriscaCtrl::Add(BSTR, BSTR, BSTR, LONG* pStreamID) {
  if (!pStreamID) return E_POINTER;
  *pStreamID = -1;
  return S_OK;
}

HRESULT CBriscaCtrl::AddEx(BSTR, BSTR, BSTR, LONG, LONG* pStreamID) {
  if (!pStreamID) return E_POINTER;
  *pStreamID = -1;
  return S_OK;
}

HRESULT CBriscaCtrl::AddEx2(BSTR, BSTR, BSTR, BSTR, LONG, LONG* pStreamID) {
  if (!pStreamID) return E_POINTER;
  *pStreamID = -1;
  return S_OK;
}

HRESULT CBriscaCtrl::AddRemote(BSTR, USHORT, BSTR, BSTR, BSTR, LONG, LONG* pStreamID) {
  if (!pStreamID) return E_POINTER;
  *pStreamID = -1;
  return S_OK;
}

HRESULT CBriscaCtrl::Delete(LONG StreamID, LONG* pRetVal) {
  if (!pRetVal) return E_POINTER;
  BRISCA_ENTRY* e = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(m_csEntryList);
    // FindById matches only entries that have a streamer, so pStreamer can be used below without a
    // null test.
    e = brisca::entry_list::FindById(m_pEntryList, static_cast<uint32_t>(StreamID));
    if (e) brisca::entry_list::Unlink(m_pEntryList, e);
  }
  if (!e) {
    *pRetVal = -1;
    return S_OK;
  }
  // Runs outside the lock, and before the delete that destroys the streamer.
  e->pStreamer->StopThread(-1);
  delete e;
  *pRetVal = 0;
  return S_OK;
}

HRESULT CBriscaCtrl::StopAll(LONG* pRetVal) {
  if (!pRetVal) return E_POINTER;
  StopAllStreams();
  *pRetVal = 0;
  return S_OK;
}

HRESULT CBriscaCtrl::StopStreams(LONG* stream_list, int32_t count, LONG* pRetVal) {
  if (!pRetVal) return E_POINTER;
  if (stream_list)
    for (int32_t i = 0; i < count; ++i) {
      LONG ignored = 0;
      // Takes the list lock anew for each id. Unknown or repeated ids just give -1, which is
      // dropped, so the result is 0 regardless.
      Delete(stream_list[i], &ignored);
    }
  *pRetVal = 0;
  return S_OK;
}
