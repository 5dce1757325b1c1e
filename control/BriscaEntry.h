// BRISCA_ENTRY: the control's record of one added stream, and the stream list operations.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/com/bstr.h"

class CStreamer;
class COutputRingBuffer;

struct BRISCA_ENTRY {
  BRISCA_ENTRY();
  ~BRISCA_ENTRY();  // frees the stream client, both rings, then the strings
  BRISCA_ENTRY(const BRISCA_ENTRY&) = delete;
  BRISCA_ENTRY& operator=(const BRISCA_ENTRY&) = delete;

  uint32_t nIsVnl = 0;
  uint32_t nIsP2P = 0;
  brisca::Bstr bstrSerialNumber;  // AddRemote only, upper-cased
  uint16_t usAgentPort = 0;
  brisca::Bstr bstrStreamName;  // AddRemote only
  brisca::Bstr bstrUrl;         // guarded by the control's URL lock once linked
  brisca::Bstr bstrUser;
  brisca::Bstr bstrPassword;
  uint32_t nRTPOverRTSP = 0;
  std::unique_ptr<CStreamer> pStreamer;  // set once its thread has started
  std::atomic<uint32_t> dwLastAudioTick{0};
  std::atomic<uint32_t> dwLastVideoTick{0};
  int32_t nChannel = 0;
  std::unique_ptr<COutputRingBuffer> pVideoOutputRingBuffer;
  std::unique_ptr<COutputRingBuffer> pAudioOutputRingBuffer;
  uint32_t nOnlyLogin = 0;
  BRISCA_ENTRY* pPrev = nullptr;
  BRISCA_ENTRY* pNext = nullptr;
};

// List operations; the caller holds the stream-list lock.
namespace brisca::entry_list {

// First entry with a stream client whose id is streamId.
BRISCA_ENTRY* FindById(BRISCA_ENTRY* head, uint32_t streamId);
// Adds at the tail.
void Append(BRISCA_ENTRY*& head, BRISCA_ENTRY* entry);
// Removes the entry, mending both neighbours and the head.
void Unlink(BRISCA_ENTRY*& head, BRISCA_ENTRY* entry);

}  // namespace brisca::entry_list
