// The host's reader methods: registering reader ids and copying frames out of a stream's rings.
#include "control/BriscaCtrl.h"

#include "control/ComBoundary.h"
#include "control/include/brisca/BriscaResults.h"
#include "control/util/OutputRingBuffer.h"
#include "control/util/debug_util.h"

namespace {
enum class Medium { kVideo, kAudio };

// Accepts a null entry, so the result of FindById can be passed straight in. Null means either no
// such stream or no ring for that medium. The pointer is borrowed from the entry and valid only
// while the list lock is held.
COutputRingBuffer* Ring(BRISCA_ENTRY* e, Medium m) {
  if (!e) return nullptr;
  return m == Medium::kVideo ? e->pVideoOutputRingBuffer.get() : e->pAudioOutputRingBuffer.get();
}
}  // namespace

namespace {

// Log texts of one reader operation; the two methods differ only in these.
struct ReaderOpTexts {
  // Takes the stream id twice, once for the hexadecimal and once for the decimal conversion.
  const char* notFound;
  const char* noVideo;
  const char* videoError;  // register: stream id, reader id twice; unregister: reader id twice
  const char* videoOk;
  const char* noAudio;
  const char* audioError;
  const char* audioOk;
  // Must agree with the conversions in videoError and videoOk: true for three arguments starting
  // with the stream id, false for two. A mismatch would make the log call read arguments of the
  // wrong number or meaning.
  bool videoTextsNameStream;
};

constexpr ReaderOpTexts kRegisterTexts{
    "CBriscaCtrl::RegisterReader(): StreamID=0x%08x, %d not found!!!!!!\n",
    "CBriscaCtrl::RegisterReader():pItem->pVideoOutputRingBuffer=NULL!!!!!!!!!!!!!\n",
    "CBriscaCtrl::RegisterReader(): register StreamID=%d video reader = 0x%08x, %d return ERROR.\n",
    "CBriscaCtrl::RegisterReader(): register StreamID=%d video reader = 0x%08x, %d return OK.\n",
    "CBriscaCtrl::RegisterReader():pItem->pAudioOutputRingBuffer=NULL!!!!!!!!!!!!!\n",
    "CBriscaCtrl::RegisterReader(): register audio reader = 0x%08x, %d return ERROR.\n",
    "CBriscaCtrl::RegisterReader(): register audio reader = 0x%08x, %d return OK.\n",
    true,
};

constexpr ReaderOpTexts kUnregisterTexts{
    "CBriscaCtrl::UnregisterReader(): StreamID=0x%08x, %d not found!!!!!!\n",
    "CBriscaCtrl::UnregisterReader():pItem->pVideoOutputRingBuffer=NULL!!!!!!!!!!!!!\n",
    "CBriscaCtrl::UnregisterReader(): unregister video reader = 0x%08x, %d return ERROR.\n",
    "CBriscaCtrl::UnregisterReader(): unregister video reader = 0x%08x, %d return OK.\n",
    "CBriscaCtrl::UnregisterReader():pItem->pAudioOutputRingBuffer=NULL!!!!!!!!!!!!!\n",
    "CBriscaCtrl::UnregisterReader(): unregister register audio reader = 0x%08x, %d return ERROR.\n",
    "CBriscaCtrl::UnregisterReader(): unregister register audio reader = 0x%08x, %d return OK.\n",
    false,
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// Registers or unregisters ReaderID on both rings; the result is that of the audio step.
LONG ReaderOp(CBriscaCtrl* self, bool reg, LONG StreamID, LONG ReaderID) {
  const ReaderOpTexts& t = reg ? kRegisterTexts : kUnregisterTexts;
  auto op = [&](COutputRingBuffer* r) { return reg ? r->RegisterReader(ReaderID) : r->UnregisterReader(ReaderID); };
  std::lock_guard<std::recursive_mutex> g(self->EntryListLock());
  BRISCA_ENTRY* e = brisca::entry_list::FindById(self->EntryListHead(), static_cast<uint32_t>(StreamID));
  if (!e) {
    BSC_LOG(self, t.notFound, StreamID, StreamID);
    return BRISCA_READER_NO_STREAM;
  }
  LONG result = 0;
  if (COutputRingBuffer* v = Ring(e, Medium::kVideo); !v) {
    BSC_LOG(self, t.noVideo);
    result = BRISCA_READER_NO_RING;
  } else {
    const bool ok = op(v) >= 0;
    const char* text = ok ? t.videoOk : t.videoError;
    if (t.videoTextsNameStream)
      BSC_LOG(self, text, StreamID, ReaderID, ReaderID);
    else
      BSC_LOG(self, text, ReaderID, ReaderID);
    result = ok ? 0 : BRISCA_READER_REFUSED;
  }
  if (COutputRingBuffer* a = Ring(e, Medium::kAudio); !a) {
    BSC_LOG(self, t.noAudio);
    result = BRISCA_READER_NO_RING;
  } else {
    const bool ok = op(a) >= 0;
    BSC_LOG(self, ok ? t.audioOk : t.audioError, ReaderID, ReaderID);
    result = ok ? 0 : BRISCA_READER_REFUSED;
  }
  return result;
}
#pragma GCC diagnostic pop

}  // namespace

// S_OK means only that the operation was carried out; its outcome is in *pRetVal, so a host must
// check both.
HRESULT CBriscaCtrl::RegisterReader(LONG StreamID, LONG ReaderID, LONG* pRetVal) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!pRetVal) return E_POINTER;
    *pRetVal = ReaderOp(this, true, StreamID, ReaderID);
    return S_OK;
  });
}

// Reports through *pRetVal with the same codes as RegisterReader.
HRESULT CBriscaCtrl::UnregisterReader(LONG StreamID, LONG ReaderID, LONG* pRetVal) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!pRetVal) return E_POINTER;
    *pRetVal = ReaderOp(this, false, StreamID, ReaderID);
    return S_OK;
  });
}

namespace {

// The body of both read methods; texts differ only by medium.
LONG ReadOneFrame(CBriscaCtrl* self, Medium m, LONG StreamID, LONG ReaderID, BYTE* pBuf, LONG* pBufSize,
                  BYTE* pExtraBuf, LONG* pExtraBufSize) {
  const bool video = m == Medium::kVideo;
  if (!pBuf || !pBufSize || *pBufSize < BRISCA_MIN_FRAME_BUFFER) {
    if (video)
      BSC_LOG(self, "CBriscaCtrl::ReadOneVideoFrame: pVideoBufSize is too small.\n");
    else
      BSC_LOG(self, "CBriscaCtrl::ReadOneAudioFrame: pAudioBufSize is too small.\n");
    return BRISCA_READ_BUFFER_BELOW_MIN;
  }
  if (!pExtraBuf || !pExtraBufSize || *pExtraBufSize < kOutputRingExtraSize) {
    if (video)
      BSC_LOG(self, "CBriscaCtrl::ReadOneVideoFrame: pExtraBufSize is too small.\n");
    else
      BSC_LOG(self, "CBriscaCtrl::ReadOneAudioFrame: pExtraBufSize is too small.\n");
    return BRISCA_READ_EXTRA_BELOW_MIN;
  }
  std::lock_guard<std::recursive_mutex> g(self->EntryListLock());
  COutputRingBuffer* ring = Ring(brisca::entry_list::FindById(self->EntryListHead(), static_cast<uint32_t>(StreamID)), m);
  if (!ring) return BRISCA_READ_NO_STREAM;
  return ring->ReadOneFrame(ReaderID, pBuf, pBufSize, pExtraBuf, pExtraBufSize);
}

}  // namespace

// Buffer and stream errors arrive in *pRetVal with S_OK; only a null pRetVal is reported as
// E_POINTER.
HRESULT CBriscaCtrl::ReadOneVideoFrame(LONG StreamID, LONG ReaderID, BYTE* pVideoBuf, LONG* pVideoBufSize,
                                       BYTE* pExtraBuf, LONG* pExtraBufSize, LONG* pRetVal) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!pRetVal) return E_POINTER;
    *pRetVal = ReadOneFrame(this, Medium::kVideo, StreamID, ReaderID, pVideoBuf, pVideoBufSize, pExtraBuf, pExtraBufSize);
    return S_OK;
  });
}

// Differs from ReadOneVideoFrame only in the medium, which selects the ring and the log texts.
HRESULT CBriscaCtrl::ReadOneAudioFrame(LONG StreamID, LONG ReaderID, BYTE* pAudioBuf, LONG* pAudioBufSize,
                                       BYTE* pExtraBuf, LONG* pExtraBufSize, LONG* pRetVal) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!pRetVal) return E_POINTER;
    *pRetVal = ReadOneFrame(this, Medium::kAudio, StreamID, ReaderID, pAudioBuf, pAudioBufSize, pExtraBuf, pExtraBufSize);
    return S_OK;
  });
}
