// Single-reader frame ring that drops its oldest frame when full: carries captured PCM from
// the capture thread to the talk-back encoder.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

struct RING_BUFFER_ITEM {
  std::unique_ptr<uint8_t[]> pData;  // owned; null until first written
  uint32_t dwSize = 0;               // frame held, 0 = empty
  uint32_t dwFlag = 0;
  double dTimestamp = 0;             // ms
  RING_BUFFER_ITEM* pNext = nullptr;
  RING_BUFFER_ITEM* pPrev = nullptr;
  uint32_t dwCapacity = 0;
};

class CRingBuffer {
 public:
  // Zero bytes appended after every frame a read copies out.
  static constexpr int32_t kReadTrailer = 8;
  // Extra room a slot gets beyond the frame that first fills it.
  static constexpr uint32_t kSlotSlack = 2048;

  explicit CRingBuffer(int32_t slotCount);
  CRingBuffer(const CRingBuffer&) = delete;
  CRingBuffer& operator=(const CRingBuffer&) = delete;

  // Drops every frame and slot, then makes slotCount empty slots. 0, or -1 (no slots then).
  int32_t Init(int32_t slotCount);
  // Stores a copy of the frame; a full ring loses its oldest frame (so it holds at most
  // slotCount - 1). 0, or -1 for no data, a size of 0, no slots or no memory.
  int32_t Write(const uint8_t* data, uint32_t size, uint32_t flag, double timestamp);
  // Takes the oldest frame: copies at most bufferSize - 8 bytes followed by 8 zero bytes and
  // gives the bytes copied. 0 when nothing is waiting (or the ring holds back after running
  // dry until the next write) and for a buffer of 8 bytes or less. A null buffer gives the
  // size of the next frame and takes nothing.
  int32_t Read(uint8_t* buffer, int32_t bufferSize, uint32_t* flag, double* timestamp);
  // Frames waiting.
  int32_t GetCount();

 private:
  void FreeSlots();

  std::unique_ptr<RING_BUFFER_ITEM[]> m_pItems;
  RING_BUFFER_ITEM* m_pWrite = nullptr;
  RING_BUFFER_ITEM* m_pRead = nullptr;
  int32_t m_nMaxCount = 0;
  int32_t m_nReadCount = 0;
  uint32_t m_dwHoldThreshold = 1;
  uint32_t m_bHold = 1;
  std::mutex m_lock;
  const char* m_szName = "CRingBuffer";
};
