/*
 * Passes frames by copy through a circle of linked slots, with m_lock held for each operation.
 * Write fills the slot at m_pWrite and steps on; Read empties the slot at m_pRead. The write slot
 * never holds a queued frame, so the ring is full one frame short of its slot count. A Read that
 * finds nothing sets m_bHold, and further reads give 0 until Write has queued m_dwHoldThreshold
 * frames.
 */
#include "control/util/Ringbuffer.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "control/util/debug_util.h"

namespace {
// A slot's allocation is retried every millisecond this many times before a write fails.
constexpr int kAllocAttempts = 100;
}  // namespace

CRingBuffer::CRingBuffer(int32_t slotCount) { Init(slotCount); }

void CRingBuffer::FreeSlots() {
  m_pItems.reset();
  m_pWrite = m_pRead = nullptr;
  m_nMaxCount = 0;
  m_nReadCount = 0;
}

int32_t CRingBuffer::Init(int32_t slotCount) {
  std::lock_guard<std::mutex> lock(m_lock);
  FreeSlots();
  m_bHold = 1;
  // With no slots m_bHold stays 1, since Write fails too, and that keeps Read from following a
  // null m_pRead.
  if (slotCount < 1) return -1;
  m_pItems.reset(new (std::nothrow) RING_BUFFER_ITEM[static_cast<size_t>(slotCount)]);
  if (!m_pItems) {
    BSC_LOG(this, "%s new RING_BUFFER_ITEM[%d] return NULL", m_szName, slotCount);
    return -1;
  }
  for (int32_t i = 0; i < slotCount; ++i) {
    // The modulo closes the circle: with 4 slots, slot 3 leads to slot 0, and slot 0 has slot 3
    // before it.
    m_pItems[i].pNext = &m_pItems[(i + 1) % slotCount];
    m_pItems[i].pPrev = &m_pItems[(i + slotCount - 1) % slotCount];
  }
  m_pWrite = m_pRead = &m_pItems[0];
  m_nMaxCount = slotCount;
  return 0;
}

int32_t CRingBuffer::Write(const uint8_t* data, uint32_t size, uint32_t flag, double timestamp) {
  if (!data || size == 0) return -1;
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_nMaxCount < 1) return -1;
  RING_BUFFER_ITEM* slot = m_pWrite;
  // Dropping the buffer loses no frame, as the write slot is empty. A first frame of 1000 bytes
  // gives a capacity of 3048: a later frame of 3048 bytes fits, one of 3049 reallocates.
  if (slot->pData && size > slot->dwCapacity) {
    slot->pData.reset();
    slot->dwCapacity = 0;
  }
  if (!slot->pData) {
    if (size > UINT32_MAX - kSlotSlack) return -1;
    const uint32_t capacity = size + kSlotSlack;
    for (int attempt = 0; attempt < kAllocAttempts && !slot->pData; ++attempt) {
      slot->pData.reset(new (std::nothrow) uint8_t[capacity]);
      if (!slot->pData) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!slot->pData) return -1;
    slot->dwCapacity = capacity;
  }
  std::memcpy(slot->pData.get(), data, size);
  slot->dwSize = size;
  slot->dwFlag = flag;
  slot->dTimestamp = timestamp;
  m_pWrite = slot->pNext;
  m_pWrite->dwSize = 0;

  // The write position has caught up with the oldest frame, so that frame is given up. With 4
  // slots and frames in 0, 1 and 2, a write to slot 3 brings m_pWrite to 0: the count stays 3 and
  // m_pRead moves to 1.
  if (m_pWrite == m_pRead && m_nReadCount >= m_nMaxCount - 1) {
    BSC_LOG(this, "CRingBuffer::Write(): m_pWrite == m_pRead, m_nReadCount=%d, m_nMaxCount=%d", m_nReadCount,
            m_nMaxCount);
    m_nReadCount = m_nMaxCount - 1;
    m_pRead = m_pRead->pNext;
    BSC_LOG(this, "%s,overflow buffer skip it 2", m_szName);
    return 0;
  }
  ++m_nReadCount;
  if (m_bHold && static_cast<uint32_t>(m_nReadCount) >= m_dwHoldThreshold) m_bHold = 0;
  return 0;
}

int32_t CRingBuffer::Read(uint8_t* buffer, int32_t bufferSize, uint32_t* flag, double* timestamp) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_bHold) return 0;
  if (m_nReadCount < 1) {
    m_bHold = 1;
    return 0;
  }
  RING_BUFFER_ITEM* slot = m_pRead;
  if (!buffer) {
    BSC_LOG(this, "%s,pBuffer == NULL", m_szName);
    return static_cast<int32_t>(slot->dwSize);
  }
  if (bufferSize <= kReadTrailer) return 0;
  uint32_t n = slot->dwSize;
  // The sum is taken in 64 bits so that it cannot wrap. A frame of 1000 bytes read into a
  // 1000-byte buffer gives 992 bytes; the frame is still taken, so its tail is gone.
  if (static_cast<uint64_t>(n) + kReadTrailer > static_cast<uint64_t>(bufferSize)) {
    BSC_LOG(this, "%s, not enough memory need %d,but input only %d!", m_szName,
            static_cast<int32_t>(n + kReadTrailer), bufferSize);
    n = static_cast<uint32_t>(bufferSize - kReadTrailer);
  }
  std::memcpy(buffer, slot->pData.get(), n);
  std::memset(buffer + n, 0, kReadTrailer);
  if (flag) *flag = slot->dwFlag;
  if (timestamp) *timestamp = slot->dTimestamp;
  slot->dwSize = 0;
  m_pRead = slot->pNext;
  --m_nReadCount;
  return static_cast<int32_t>(n);
}

int32_t CRingBuffer::GetCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_nReadCount;
}
