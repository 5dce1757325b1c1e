// Stopping streams: Delete, StopStreams, StopAll and the release of one entry.
#include <algorithm>

#include "control/ComBoundary.h"

#include "control/BriscaCtrl.h"
#include "control/include/brisca/BriscaResults.h"
#include "control/streams/Streamer.h"
#include "control/util/AgentPort.h"
#include "control/util/OutputRingBuffer.h"
#include "control/util/debug_util.h"
#include "platform/tick.h"

namespace {
// Tells the local relay agent to release the port of an AddRemote stream.
void CloseAgentPortOf(const BRISCA_ENTRY* e) {
  // An entry without a serial number has no agent port to release and is skipped.
  if (e->bstrSerialNumber.length() > 0) CloseAgentPort(e->bstrSerialNumber.utf8().c_str());
}
}  // namespace

// Frees the entry, so the caller must have unlinked it already and must not use it afterwards.
void CBriscaCtrl::ReleaseOneStream(BRISCA_ENTRY* entry) {
  // Read now because the log line below needs the id after the streamer is gone.
  const uint32_t id = entry->pStreamer ? entry->pStreamer->GetStreamId() : 0;
  if (entry->pStreamer) {
    // The streamer is killed and destroyed before the rings, so they outlive it.
    entry->pStreamer->Kill(-1);
    entry->pStreamer.reset();
  }
  entry->pVideoOutputRingBuffer.reset();
  entry->pAudioOutputRingBuffer.reset();
  BSC_LOG(this, "CBriscaCtrl::OnTimer: finish clear one removed task, streamid=%d.\n", id);
  delete entry;
}

HRESULT CBriscaCtrl::Delete(LONG StreamID, LONG* pRetVal) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!pRetVal) return E_POINTER;
    BSC_LOG(this, "start Delete(StreamID=%d)--------\n", StreamID);
    const uint32_t start = brisca::GetTickCount();
    BRISCA_ENTRY* e = nullptr;
    {
      std::lock_guard<std::recursive_mutex> g(m_csEntryList);
      e = brisca::entry_list::FindById(m_pEntryList, static_cast<uint32_t>(StreamID));
      if (e) brisca::entry_list::Unlink(m_pEntryList, e);
    }
    *pRetVal = e ? 0 : BRISCA_DELETE_NOT_FOUND;
    if (e) ReleaseOneStream(e);
    BSC_LOG(this, "end Delete(StreamID=%d),use tick=%d--------\n", StreamID,
            static_cast<int>(brisca::GetTickCount() - start));
    return S_OK;
  });
}

HRESULT CBriscaCtrl::StopStreams(LONG* stream_list, int32_t count, LONG* pRetVal) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!pRetVal) return E_POINTER;
    *pRetVal = 0;
    if (!stream_list || count <= 0) return S_OK;
    for (int32_t i = 0; i < count; ++i)
      BSC_LOG(this, "StopStreams(): stream_list[%d]= 0x%08x,=%d\n", i, stream_list[i], stream_list[i]);
    std::lock_guard<std::recursive_mutex> g(m_csEntryList);
    // Walks the entries rather than the ids, so a repeated id does no harm and an unknown one is
    // ignored; the result stays 0.
    for (BRISCA_ENTRY* e = m_pEntryList; e;) {
      // Saved first, because Unlink clears pNext and ReleaseOneStream deletes the entry.
      BRISCA_ENTRY* next = e->pNext;
      const bool listed = e->pStreamer && std::find(stream_list, stream_list + count,
                                                    static_cast<LONG>(e->pStreamer->GetStreamId())) != stream_list + count;
      if (listed) {
        BSC_LOG(this, "StopStreams(): find stream id =0x%08x, %d\n", e->pStreamer->GetStreamId(),
                e->pStreamer->GetStreamId());
        e->pStreamer->Kill(0);
        // Needs the entry's serial number, so it must come before the release.
        CloseAgentPortOf(e);
        brisca::entry_list::Unlink(m_pEntryList, e);
        ReleaseOneStream(e);
      }
      e = next;
    }
    return S_OK;
  });
}

void CBriscaCtrl::StopAllStreams() {
  BSC_LOG(this, "StopAllStreams() start----\n");
  const uint32_t start = brisca::GetTickCount();
  std::lock_guard<std::recursive_mutex> g(m_csEntryList);
  // Every streamer gets Kill(0) before the loop further down calls Kill(-1) on any of them.
  for (BRISCA_ENTRY* e = m_pEntryList; e; e = e->pNext)
    if (e->pStreamer) e->pStreamer->Kill(0);
  for (BRISCA_ENTRY* e = m_pEntryList; e; e = e->pNext)
    if (e->pStreamer) {
      e->pStreamer->Kill(0);
      CloseAgentPortOf(e);
    }
  BSC_LOG(this, "StopAllStreams(): wait for all thread exited.....\n");
  while (BRISCA_ENTRY* e = m_pEntryList) {
    // Pops the head without mending pPrev of the next entry; that is enough because the whole list
    // is being emptied and pPrev is not read here.
    m_pEntryList = e->pNext;
    // Comes before the rings are released, so a streamer that has not exited is killed while its
    // rings still exist.
    if (e->pStreamer && !e->pStreamer->IsExited()) e->pStreamer->Kill(-1);
    e->pVideoOutputRingBuffer.reset();
    e->pAudioOutputRingBuffer.reset();
    e->pStreamer.reset();
    delete e;
  }
  BSC_LOG(this, "StopAllStreams(): delete all streams.\n");
  m_pEntryList = nullptr;
  BSC_LOG(this, "end StopAllStreams() Use time =%d", static_cast<int>(brisca::GetTickCount() - start));
}

HRESULT CBriscaCtrl::StopAll(LONG* pRetVal) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!pRetVal) return E_POINTER;
    // Done before StopAllStreams takes the list lock. The watchdog's loop needs that lock for each
    // pass, so holding it here could keep the loop from ending.
    if (m_pCheckThread) m_pCheckThread->Kill(-1);
    StopAllStreams();
    *pRetVal = 0;
    return S_OK;
  });
}
