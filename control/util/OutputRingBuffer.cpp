#include "control/util/OutputRingBuffer.h"

#include <cstring>
#include <limits>
#include <new>

#include "control/util/debug_util.h"

static_assert(std::numeric_limits<double>::is_iec559, "timestamps are handed out as IEEE doubles");
static_assert(kOutputRingExtraTimestampOffset + sizeof(double) == kOutputRingExtraSize);
static_assert(kOutputRingExtraFlagOffset + sizeof(uint32_t) <= 4);

COutputRingBuffer::COutputRingBuffer(int32_t slotCount)
    : m_slots(static_cast<size_t>(slotCount < 1 ? 1 : slotCount)),
      m_nSlotCount(static_cast<int32_t>(m_slots.size())) {
  const size_t n = m_slots.size();
  for (size_t i = 0; i < n; ++i) {
    // Slots are linked by address, so m_slots must never be resized. With 3 slots, slot 0 has slot
    // 1 as next and slot 2 as prev.
    m_slots[i].next = &m_slots[(i + 1) % n];
    m_slots[i].prev = &m_slots[(i + n - 1) % n];
  }
  m_pWrite = &m_slots[0];
  for (auto& r : m_reader_info) r.m_pRead = &m_slots[0];
}

int32_t COutputRingBuffer::SetName(const char* name) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_strName = name ? name : "";
  return 0;
}

// The caller holds m_lock. Id 0 marks a free entry, so searching for 0 finds room for a new
// reader.
int COutputRingBuffer::FindReader(int32_t readerId) const {
  for (int i = 0; i < kReaderCount; ++i) {
    if (m_reader_info[i].id == readerId) return i;
  }
  return -1;
}

int32_t COutputRingBuffer::Write(const uint8_t* data, int32_t size, uint32_t flag, double timestamp) {
  if (size <= 0 || data == nullptr) return -1;
  std::lock_guard<std::mutex> lock(m_lock);
  OUTPUT_RING_ITEM* slot = m_pWrite;
  if (slot->data && slot->capacity < size) {
    slot->data.reset();
    slot->capacity = 0;
    slot->datasize = 0;
  }
  if (!slot->data) {
    const int64_t capacity = (static_cast<int64_t>(size) + 1023) / 1024 * 1024;
    if (capacity <= std::numeric_limits<int32_t>::max()) {
      slot->data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(capacity)]);
      slot->capacity = slot->data ? static_cast<int32_t>(capacity) : 0;
    }
  }
  if (!slot->data) {
    BSC_LOG(this, "%s m_pWrite->data==NULL!\n", m_strName.c_str());
    return -1;
  }
  std::memcpy(slot->data.get(), data, static_cast<size_t>(size));
  slot->datasize = size;
  slot->flag = flag;
  slot->timestamp = timestamp;
  m_pWrite = slot->next;

  for (auto& r : m_reader_info) {
    if (r.id == 0) continue;
    if (r.waitKey && (flag & 1) == 0) {
      r.m_pRead = m_pWrite;  // passed by
      continue;
    }
    r.waitKey = false;
    if (m_pWrite == r.m_pRead && r.queued >= m_nSlotCount - 1) {
      BSC_LOG(this, "%s Write overwrite, size = %d, reader id = %d,buf count=%d!\n", m_strName.c_str(), size,
              r.id, r.queued);
      r.queued = m_nSlotCount - 1;
      r.m_pRead = r.m_pRead->next;
      r.underrun = 0;
      // The frames after the lost one up to the next key frame would not decode.
      while (r.queued > 0 && (r.m_pRead->flag & 1) == 0) {
        r.m_pRead = r.m_pRead->next;
        --r.queued;
      }
      r.waitKey = r.queued == 0;
    } else {
      ++r.queued;
      if (r.underrun && r.queued >= 2) r.underrun = 0;
    }
  }
  return 0;
}

int32_t COutputRingBuffer::Read(int32_t readerId, uint8_t* buf, int32_t bufSize, uint32_t* flag,
                                double* timestamp, int32_t* needed) {
  std::lock_guard<std::mutex> lock(m_lock);
  const int i = readerId == 0 ? -1 : FindReader(readerId);
  if (i < 0) return kRingReadNoReader;
  ReaderInfo& r = m_reader_info[i];
  if (r.underrun) return kRingReadHeldBack;
  // The first read of an empty queue starts the hold; later reads are turned away above until
  // Write lifts it.
  if (r.queued < 1) {
    r.underrun = 1;
    return kRingReadEmpty;
  }
  if (r.m_pRead == nullptr) {
    BSC_LOG(this, "%s Read(): m_reader_info.m_pRead[i]==NULL!\n", m_strName.c_str());
    return kRingReadNoSlot;
  }
  const OUTPUT_RING_ITEM* slot = r.m_pRead;
  const int32_t n = slot->datasize;
  // The frame stays queued, so the reader can retry with a buffer of the size given in needed.
  if (n > bufSize) {
    BSC_LOG(this, "%s m_reader_info.m_pRead[i]->datasize = %d is bigger than buf size= %d\n", m_strName.c_str(), n,
            bufSize);
    if (needed) *needed = n;
    return kRingReadTooSmall;
  }
  std::memcpy(buf, slot->data.get(), static_cast<size_t>(n));
  if (flag) *flag = slot->flag;
  if (timestamp) *timestamp = slot->timestamp;
  r.m_pRead = slot->next;
  --r.queued;
  return n;
}

int32_t COutputRingBuffer::ReadOneFrame(int32_t readerId, uint8_t* buf, int32_t* pBufSize, uint8_t* extra,
                                        int32_t* pExtraSize) {
  uint32_t flag = 0;
  double timestamp = 0;
  int32_t needed = 0;
  const int32_t n = Read(readerId, buf, *pBufSize, &flag, &timestamp, &needed);
  *pExtraSize = kOutputRingExtraSize;
  if (n == kRingReadTooSmall) {
    *pBufSize = needed;
    return kRingFrameTooSmall;
  }
  // Write refuses empty frames, so a count below 1 is never a frame.
  if (n < 1) {
    *pBufSize = 0;
    return kRingFrameNone;
  }
  // The flag goes out low byte first on any host: 0x01020304 becomes 04 03 02 01.
  const uint8_t le[4] = {static_cast<uint8_t>(flag), static_cast<uint8_t>(flag >> 8),
                         static_cast<uint8_t>(flag >> 16), static_cast<uint8_t>(flag >> 24)};
  std::memcpy(extra + kOutputRingExtraFlagOffset, le, sizeof le);
  std::memcpy(extra + kOutputRingExtraTimestampOffset, &timestamp, sizeof timestamp);
  *pBufSize = n;
  return kRingFrameOk;
}

int32_t COutputRingBuffer::RegisterReader(int32_t readerId) {
  if (readerId == 0) return -1;
  std::lock_guard<std::mutex> lock(m_lock);
  if (FindReader(readerId) >= 0) {
    BSC_LOG(this, "%s RegisterReader(%d) call more than once!", m_strName.c_str(), readerId);
    return 0;
  }
  const int i = FindReader(0);
  if (i < 0) return -1;
  ReaderInfo& r = m_reader_info[i];
  r.id = readerId;
  r.m_pRead = m_pWrite;
  r.queued = 0;
  r.underrun = 1;
  r.waitKey = false;
  return 0;
}

int32_t COutputRingBuffer::UnregisterReader(int32_t readerId) {
  if (readerId == 0) return -1;
  std::lock_guard<std::mutex> lock(m_lock);
  const int i = FindReader(readerId);
  if (i < 0) return -1;
  m_reader_info[i].id = 0;
  m_reader_info[i].queued = 0;
  return 0;
}

void COutputRingBuffer::DropQueued() {
  std::lock_guard<std::mutex> lock(m_lock);
  for (ReaderInfo& r : m_reader_info) {
    if (r.id == 0) continue;
    r.m_pRead = m_pWrite;
    r.queued = 0;
    r.underrun = 1;
    r.waitKey = false;
  }
}

int32_t COutputRingBuffer::GetFreeCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  // Only the first entry's backlog counts here; other readers may be further behind.
  const int32_t n = m_nSlotCount - m_reader_info[0].queued;
  return n > 0 ? n : 0;
}
