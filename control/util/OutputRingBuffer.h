// Frame ring between a stream's writer threads and up to four host readers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/include/brisca/BriscaResults.h"

// Slots of every ring of the control.
constexpr int32_t kOutputRingSlotCount = BRISCA_RING_SLOTS;
// The extra block the host gets with each frame (BRISCA_FRAME_EXTRA).
constexpr int32_t kOutputRingExtraSize = BRISCA_FRAME_EXTRA_SIZE;
constexpr size_t kOutputRingExtraFlagOffset = offsetof(BRISCA_FRAME_EXTRA, nFlag);
constexpr size_t kOutputRingExtraTimestampOffset = offsetof(BRISCA_FRAME_EXTRA, dTimestamp);

// Results of COutputRingBuffer::Read below 1.
enum : int32_t {
  kRingReadNoReader = 0,       // reader id not registered
  kRingReadHeldBack = -1,      // reader ran dry and waits for two frames
  kRingReadEmpty = -2,         // nothing queued (the reader is now held back)
  kRingReadNoSlot = -3,        // no read slot
  kRingReadTooSmall = -6,      // frame larger than the buffer; it stays queued
};

// Results of COutputRingBuffer::ReadOneFrame: those of the host's read methods.
enum : int32_t {
  kRingFrameOk = 0,
  kRingFrameNone = BRISCA_READ_NO_FRAME,
  kRingFrameTooSmall = BRISCA_READ_FRAME_TOO_BIG,
};

struct OUTPUT_RING_ITEM {
  std::unique_ptr<uint8_t[]> data;  // null until the slot is first written
  int32_t capacity = 0;             // multiple of 1024
  int32_t datasize = 0;
  uint32_t flag = 0;
  double timestamp = 0;
  OUTPUT_RING_ITEM* next = nullptr;
  OUTPUT_RING_ITEM* prev = nullptr;
};

class COutputRingBuffer {
 public:
  static constexpr int kReaderCount = 4;

  explicit COutputRingBuffer(int32_t slotCount = kOutputRingSlotCount);
  COutputRingBuffer(const COutputRingBuffer&) = delete;
  COutputRingBuffer& operator=(const COutputRingBuffer&) = delete;

  int32_t SetName(const char* name);

  // Stores one frame; 0, or -1 for a size below 1, no data, or no buffer. A reader that the
  // writer laps loses its oldest frame and goes on at the next frame with flag bit 0 set (a key
  // frame; every audio frame has it).
  int32_t Write(const uint8_t* data, int32_t size, uint32_t flag, double timestamp);

  // Copies the reader's next frame: the bytes copied, or a kRingRead* result. For
  // kRingReadTooSmall the frame's size goes to *needed (when given) and the frame stays queued.
  int32_t Read(int32_t readerId, uint8_t* buf, int32_t bufSize, uint32_t* flag, double* timestamp,
               int32_t* needed = nullptr);

  // The host's read: frame into buf (*pBufSize in: its size, out: bytes given, or the frame's
  // size for kRingFrameTooSmall, or 0), flag to bytes 0..3 of extra (little-endian), timestamp
  // to bytes 8..15 (IEEE double), bytes 4..7 untouched; *pExtraSize = 16. The caller has checked
  // *pBufSize >= 1024 and *pExtraSize >= 16.
  int32_t ReadOneFrame(int32_t readerId, uint8_t* buf, int32_t* pBufSize, uint8_t* extra,
                       int32_t* pExtraSize);

  // 0, or -1 for id 0 or when all four reader slots are taken. A new reader starts at the
  // current write position.
  int32_t RegisterReader(int32_t readerId);
  // 0, or -1 when the id is not registered.
  int32_t UnregisterReader(int32_t readerId);

  // Drops what every reader has queued (a frame held back too): each reads next what is
  // written after this.
  void DropQueued();

  // Slot count minus the frames queued for reader slot 0, at least 0.
  int32_t GetFreeCount();

 private:
  struct ReaderInfo {
    int32_t id = 0;  // 0: free
    OUTPUT_RING_ITEM* m_pRead = nullptr;
    int32_t queued = 0;
    uint32_t underrun = 1;
    bool waitKey = false;  // lost frames and has none queued: skips frames until a key frame
  };
  int FindReader(int32_t readerId) const;

  std::mutex m_lock;
  std::vector<OUTPUT_RING_ITEM> m_slots;
  OUTPUT_RING_ITEM* m_pWrite = nullptr;
  ReaderInfo m_reader_info[kReaderCount];
  int32_t m_nSlotCount = 0;
  std::string m_strName = "COutputRingBuffer ";
};
