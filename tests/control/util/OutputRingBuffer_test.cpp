#include "control/util/OutputRingBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

// The replacements below pair operator new with free() on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts operator new calls made by the test's own thread while counting is on.
namespace {
// Thread-local, so allocations on other threads neither disturb the count nor race on it.
thread_local bool t_countAllocs = false;
thread_local int t_allocs = 0;

void* CountedAlloc(size_t n) {
  if (t_countAllocs) ++t_allocs;
  // malloc(0) may return null, which the callers would take for a failure, so an empty request
  // asks for one byte.
  return std::malloc(n ? n : 1);
}
}  // namespace

// The plain, array and nothrow forms are replaced together, so memory from any of them comes from
// malloc and the matching deletes below can hand it to free.
void* operator new(size_t n) {
  if (void* p = CountedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = CountedAlloc(n)) return p;
  throw std::bad_alloc();
}
// The nothrow forms pass a null on to the caller instead of throwing.
void* operator new(size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// The id must not be 0, which the ring refuses.
constexpr int32_t kReader = 7;

// Frame number k: size 100 + k, bytes (k + i) & 0xFF, flag 2k + 1 (a key frame) or 2k,
// timestamp k * 40.
std::vector<uint8_t> Frame(int k, int32_t size = 0) {
  // Size 0 selects the default length: Frame(3) has 103 bytes starting 3, 4, 5. The values wrap at
  // 256, so Frame(300) starts with 44.
  std::vector<uint8_t> f(static_cast<size_t>(size ? size : 100 + k));
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(k + i);
  return f;
}

int32_t WriteFrame(COutputRingBuffer& ring, int k, int32_t size = 0, bool key = true) {
  const auto f = Frame(k, size);
  return ring.Write(f.data(), static_cast<int32_t>(f.size()), static_cast<uint32_t>(2 * k + (key ? 1 : 0)), k * 40.0);
}

// Reads one frame and gives its number, or the ring's result when below 1. Checks the bytes.
int ReadFrame(COutputRingBuffer& ring, int32_t reader = kReader) {
  std::vector<uint8_t> buf(1 << 20);
  uint32_t flag = 0xDEAD;
  double ts = -1;
  const int32_t n = ring.Read(reader, buf.data(), static_cast<int32_t>(buf.size()), &flag, &ts);
  if (n < 1) return n;
  const int k = static_cast<int>(flag >> 1);
  EXPECT_EQ(ts, k * 40.0);
  const auto want = Frame(k, n);
  EXPECT_EQ(0, std::memcmp(buf.data(), want.data(), want.size())) << "frame " << k;
  return k;
}

TEST(OutputRingBufferTest, UnderrunSequence) {
  // 'W' writes the next frame number and expects 0; 'R' expects a frame number or a result.
  struct Step {
    char op;
    int expect;
  };
  // The hold applies only to a fresh reader or after a read that found nothing. While frames flow,
  // a single queued one is enough: frame 5 is read although no frame follows it.
  const Step steps[] = {
      {'R', kRingReadHeldBack},                                      // fresh reader is held back
      {'W', 0}, {'R', kRingReadHeldBack},                            // one frame is not enough
      {'W', 0}, {'R', 1}, {'R', 2},                                  // two frames: in order
      {'R', kRingReadEmpty},                                         // ran dry: flag set
      {'R', kRingReadHeldBack}, {'W', 0}, {'R', kRingReadHeldBack},  // held until two again
      {'W', 0}, {'R', 3}, {'W', 0}, {'R', 4}, {'R', 5}, {'R', kRingReadEmpty},
  };
  COutputRingBuffer ring;
  ASSERT_EQ(0, ring.RegisterReader(kReader));
  int next = 1;
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << i++ << " " << s.op);
    if (s.op == 'W')
      EXPECT_EQ(s.expect, WriteFrame(ring, next++));
    else
      EXPECT_EQ(s.expect, ReadFrame(ring));
  }
}

TEST(OutputRingBufferTest, OverflowKeepsNewestSlotCountMinusOne) {
  // writes with no read -> first frame then read, last one is always the newest.
  struct Row {
    int writes;
    int first;  // 0: reader still held back
    int freeCount;
  };
  // One of the 40 slots stays free, so at most 39 frames are kept and the oldest is writes - 38.
  // After 45 writes that is frame 7, after 100 it is frame 62. A single write leaves 39 slots free
  // but does not lift the hold.
  const Row rows[] = {{1, 0, 39}, {2, 1, 38}, {38, 1, 2}, {39, 1, 1}, {40, 2, 1}, {45, 7, 1}, {100, 62, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.writes);
    COutputRingBuffer ring(kOutputRingSlotCount);
    ASSERT_EQ(0, ring.RegisterReader(kReader));
    for (int k = 1; k <= row.writes; ++k) ASSERT_EQ(0, WriteFrame(ring, k));
    EXPECT_EQ(row.freeCount, ring.GetFreeCount());
    if (row.first == 0) {
      EXPECT_EQ(kRingReadHeldBack, ReadFrame(ring));
      continue;
    }
    for (int k = row.first; k <= row.writes; ++k) ASSERT_EQ(k, ReadFrame(ring));
    EXPECT_EQ(kRingReadEmpty, ReadFrame(ring));
  }
}

// A lapped reader goes on at the next key frame: what it reads first after a loss decodes.
TEST(OutputRingBufferTest, ALappedReaderGoesOnAtTheNextKeyFrame) {
  struct Row {
    const char* name;
    int writes;
    int keyEvery;  // frames 1, 1 + keyEvery, ... are key frames; 0: only frame 1
    int first;     // the first frame read, then every one to the last
  };
  const Row rows[] = {
      {"all key frames", 45, 1, 7},
      {"one frame lost", 40, 10, 11},
      {"lapped again after skipping", 41, 10, 11},
      {"no key frame queued: waits for one", 45, 0, 43},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    COutputRingBuffer ring;
    ASSERT_EQ(0, ring.RegisterReader(kReader));
    for (int k = 1; k <= row.writes; ++k) {
      const bool key = row.keyEvery ? (k - 1) % row.keyEvery == 0 : (k == 1 || k == 43);
      ASSERT_EQ(0, WriteFrame(ring, k, 0, key));
    }
    for (int k = row.first; k <= row.writes; ++k) ASSERT_EQ(k, ReadFrame(ring));
    EXPECT_EQ(kRingReadEmpty, ReadFrame(ring));
  }
}

TEST(OutputRingBufferTest, LateReaderStartsAtWritePosition) {
  COutputRingBuffer ring;
  ASSERT_EQ(0, ring.RegisterReader(1));
  for (int k = 1; k <= 5; ++k) ASSERT_EQ(0, WriteFrame(ring, k));
  ASSERT_EQ(0, ring.RegisterReader(2));
  // Frames 1 to 5 were written before reader 2 registered, so it has nothing queued although
  // reader 1 has five.
  EXPECT_EQ(kRingReadHeldBack, ReadFrame(ring, 2));
  for (int k = 6; k <= 7; ++k) ASSERT_EQ(0, WriteFrame(ring, k));
  EXPECT_EQ(6, ReadFrame(ring, 2));
  EXPECT_EQ(7, ReadFrame(ring, 2));
  EXPECT_EQ(kRingReadEmpty, ReadFrame(ring, 2));
  // Reader 1 still gets all seven, since reads by reader 2 do not move its position.
  for (int k = 1; k <= 7; ++k) EXPECT_EQ(k, ReadFrame(ring, 1));

  // A late reader is never lapped out of order, however far the writer has wrapped.
  for (int k = 8; k <= 130; ++k) ASSERT_EQ(0, WriteFrame(ring, k));
  ASSERT_EQ(0, ring.RegisterReader(3));
  // These 70 frames exceed the 39 that fit, so reader 3 loses 131 to 161 and starts at 200 - 38 =
  // 162.
  for (int k = 131; k <= 200; ++k) ASSERT_EQ(0, WriteFrame(ring, k));
  for (int k = 162; k <= 200; ++k) ASSERT_EQ(k, ReadFrame(ring, 3));
  EXPECT_EQ(kRingReadEmpty, ReadFrame(ring, 3));
}

TEST(OutputRingBufferTest, Registration) {
  COutputRingBuffer ring;
  EXPECT_EQ(-1, ring.RegisterReader(0));  // 0 marks a free slot
  EXPECT_EQ(-1, ring.UnregisterReader(0));
  EXPECT_EQ(-1, ring.UnregisterReader(5));
  // Four ids fill the reader table. Registering 12 again succeeds without using a slot, 15 is
  // refused until 13 leaves, and 16 then finds the table full again.
  for (int32_t id : {11, 12, 13, 14}) EXPECT_EQ(0, ring.RegisterReader(id));
  EXPECT_EQ(0, ring.RegisterReader(12));  // twice: no second slot
  EXPECT_EQ(-1, ring.RegisterReader(15));
  EXPECT_EQ(0, ring.UnregisterReader(13));
  EXPECT_EQ(-1, ring.UnregisterReader(13));
  EXPECT_EQ(kRingReadNoReader, ReadFrame(ring, 13));
  EXPECT_EQ(0, ring.RegisterReader(15));
  EXPECT_EQ(-1, ring.RegisterReader(16));

  // Re-registering starts afresh at the write position.
  for (int k = 1; k <= 3; ++k) ASSERT_EQ(0, WriteFrame(ring, k));
  ASSERT_EQ(0, ring.UnregisterReader(11));
  ASSERT_EQ(0, ring.RegisterReader(11));
  // Frames 1 to 3 came before the new registration and do not count towards the two that lift the
  // hold.
  EXPECT_EQ(kRingReadHeldBack, ReadFrame(ring, 11));
  for (int k = 4; k <= 5; ++k) ASSERT_EQ(0, WriteFrame(ring, k));
  EXPECT_EQ(4, ReadFrame(ring, 11));
}

TEST(OutputRingBufferTest, WriteRefusesEmptyFrames) {
  COutputRingBuffer ring;
  ASSERT_EQ(0, ring.RegisterReader(kReader));
  const uint8_t byte = 1;
  EXPECT_EQ(-1, ring.Write(&byte, 0, 1, 0));
  EXPECT_EQ(-1, ring.Write(&byte, -5, 1, 0));
  EXPECT_EQ(-1, ring.Write(nullptr, 10, 1, 0));
  // Refused writes take no slot, so the next real frame is the first one read.
  EXPECT_EQ(40, ring.GetFreeCount());
  ASSERT_EQ(0, WriteFrame(ring, 1));
  ASSERT_EQ(0, WriteFrame(ring, 2));
  EXPECT_EQ(1, ReadFrame(ring));
}

TEST(OutputRingBufferTest, FrameLargerThanBufferStaysQueued) {
  COutputRingBuffer ring;
  ASSERT_EQ(0, ring.RegisterReader(kReader));
  ASSERT_EQ(0, WriteFrame(ring, 1, 5000));
  // The second frame lifts the hold; with only one queued, the read would report that instead of
  // the size problem.
  ASSERT_EQ(0, WriteFrame(ring, 2, 1500));

  std::vector<uint8_t> buf(8192, 0xEE);
  uint32_t flag = 0;
  double ts = 0;
  int32_t needed = 0;
  // A refused read reports the size needed, copies nothing and leaves the frame at the head of the
  // queue.
  EXPECT_EQ(kRingReadTooSmall, ring.Read(kReader, buf.data(), 4096, &flag, &ts, &needed));
  EXPECT_EQ(5000, needed);
  EXPECT_EQ(0xEE, buf[0]);

  // Through the host read: the size asked for comes back, the extra block is untouched.
  uint8_t extra[16];
  std::memset(extra, 0xAA, sizeof extra);
  // Both sizes go in as capacities and come back as results, so they need setting again before an
  // unrelated read.
  int32_t size = 4096, extraSize = 16;
  EXPECT_EQ(kRingFrameTooSmall, ring.ReadOneFrame(kReader, buf.data(), &size, extra, &extraSize));
  EXPECT_EQ(5000, size);
  EXPECT_EQ(16, extraSize);
  for (uint8_t b : extra) EXPECT_EQ(0xAA, b);

  // size still holds the 5000 reported by the failed call, so the retry offers exactly enough
  // room.
  EXPECT_EQ(kRingFrameOk, ring.ReadOneFrame(kReader, buf.data(), &size, extra, &extraSize));
  EXPECT_EQ(5000, size);
  const auto want = Frame(1, 5000);
  EXPECT_EQ(0, std::memcmp(buf.data(), want.data(), want.size()));
  EXPECT_EQ(2, ReadFrame(ring));
}

TEST(OutputRingBufferTest, HostReadExtraLayout) {
  COutputRingBuffer ring;
  ASSERT_EQ(0, ring.RegisterReader(kReader));
  uint8_t buf[2048];
  uint8_t extra[16];
  std::memset(extra, 0xAA, sizeof extra);
  // 99 is a marker: finding 16 afterwards shows that the ring wrote the value.
  int32_t size = sizeof buf, extraSize = 99;

  // Nothing to give: -5, sizes 0 and 16, the extra block untouched.
  EXPECT_EQ(kRingFrameNone, ring.ReadOneFrame(kReader, buf, &size, extra, &extraSize));
  EXPECT_EQ(0, size);
  EXPECT_EQ(16, extraSize);
  // The failed read set size to 0, so the capacity has to be restored.
  size = sizeof buf;
  EXPECT_EQ(kRingFrameNone, ring.ReadOneFrame(99, buf, &size, extra, &extraSize));  // not registered
  for (uint8_t b : extra) EXPECT_EQ(0xAA, b);

  const uint8_t frame[3] = {1, 2, 3};
  ASSERT_EQ(0, ring.Write(frame, 3, 0x11223344u, 1234.5));
  // Only here to lift the hold; the frame under test is the one before it.
  ASSERT_EQ(0, ring.Write(frame, 3, 1, 0));
  size = sizeof buf;
  extraSize = 99;
  ASSERT_EQ(kRingFrameOk, ring.ReadOneFrame(kReader, buf, &size, extra, &extraSize));
  EXPECT_EQ(3, size);
  EXPECT_EQ(16, extraSize);
  EXPECT_EQ(0, std::memcmp(buf, frame, 3));
  // The flag takes bytes 0 to 3 with the lowest byte first, bytes 4 to 7 are left as they were,
  // and the timestamp is a double at byte 8.
  const uint8_t wantFlag[4] = {0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(0, std::memcmp(extra, wantFlag, 4));
  for (int i = 4; i < 8; ++i) EXPECT_EQ(0xAA, extra[i]);
  double ts = 0;
  // Copied because a byte array need not be aligned for a double.
  std::memcpy(&ts, extra + 8, 8);
  EXPECT_EQ(1234.5, ts);
}

TEST(OutputRingBufferTest, NoAllocationOnceSlotsHaveGrown) {
  COutputRingBuffer ring;
  ASSERT_EQ(0, ring.RegisterReader(kReader));
  ASSERT_EQ(0, ring.RegisterReader(kReader + 1));
  std::vector<uint8_t> src(64 * 1024, 0x5A), dst(64 * 1024);
  // Takes each slot to 64 KiB, the largest size used in the counted loop, so no later frame there
  // needs a bigger one.
  for (int i = 0; i < kOutputRingSlotCount; ++i) ASSERT_EQ(0, ring.Write(src.data(), 64 * 1024, 0, 0));

  uint32_t flag;
  double ts;
  for (int i = 0; i < 20; ++i) {  // the readers keep up from here on: no overflow lines
    ring.Read(kReader, dst.data(), static_cast<int32_t>(dst.size()), &flag, &ts);
    ring.Read(kReader + 1, dst.data(), static_cast<int32_t>(dst.size()), &flag, &ts);
  }
  t_allocs = 0;
  t_countAllocs = true;
  for (int i = 0; i < 1000; ++i) {
    // Sizes run from 1 to 65536 in scattered order: i = 0 gives 1, i = 1 gives 7920 and i = 9
    // gives 5736.
    const int32_t size = 1 + (i * 7919) % (64 * 1024);
    ring.Write(src.data(), size, 1, i);
    ring.Read(kReader, dst.data(), static_cast<int32_t>(dst.size()), &flag, &ts);
    ring.Read(kReader + 1, dst.data(), static_cast<int32_t>(dst.size()), &flag, &ts);
  }
  // Counting stops before the expectation, so allocations made by the test framework are not
  // included.
  t_countAllocs = false;
  EXPECT_EQ(0, t_allocs);

  // The counter does see a slot that has to grow.
  std::vector<uint8_t> big(64 * 1024 + 1);
  t_countAllocs = true;
  ring.Write(big.data(), static_cast<int32_t>(big.size()), 0, 0);
  t_countAllocs = false;
  EXPECT_EQ(1, t_allocs);
}

// One writer thread against host reads: frames come whole and in order, some may be lost.
TEST(OutputRingBufferTest, WriterThreadAgainstHostReads) {
  constexpr int kFrames = 20000;
  COutputRingBuffer ring;
  ASSERT_EQ(0, ring.RegisterReader(kReader));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<uint8_t> f;
    for (int k = 1; k <= kFrames; ++k) {
      // Yields once and then writes anyway, so a slow reader can still lose frames. This is why
      // the test checks order and not completeness.
      if (ring.GetFreeCount() < 3) std::this_thread::yield();
      f = Frame(k, 1 + k % 3000);
      ring.Write(f.data(), static_cast<int32_t>(f.size()), static_cast<uint32_t>(k), k * 40.0);
    }
    done = true;
  });

  std::vector<uint8_t> buf(4096);
  uint8_t extra[16];
  int last = 0, got = 0;
  // Results are collected in flags and checked after join(), because leaving the test early would
  // destroy a joinable thread and terminate the program.
  bool ordered = true, whole = true;
  for (;;) {
    // Must be loaded before the read. If it were loaded after an empty read, the writer could add
    // its last frames and finish in between, and the loop would end without them.
    const bool finished = done.load();
    int32_t size = static_cast<int32_t>(buf.size()), extraSize = 16;
    const int32_t r = ring.ReadOneFrame(kReader, buf.data(), &size, extra, &extraSize);
    if (r == kRingFrameOk) {
      uint32_t k = 0;
      std::memcpy(&k, extra, 4);
      // Numbers must rise but may skip, since an overflow drops frames.
      ordered = ordered && static_cast<int>(k) > last;
      // Repeats the writer's size formula, 1 to 3000 bytes, which fits the 4096-byte buffer.
      const auto want = Frame(static_cast<int>(k), 1 + static_cast<int>(k) % 3000);
      whole = whole && size == static_cast<int32_t>(want.size()) && std::memcmp(buf.data(), want.data(), want.size()) == 0;
      last = static_cast<int>(k);
      ++got;
    } else if (finished) {
      break;
    }
  }
  writer.join();
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(whole);
  EXPECT_GT(got, 0);
  EXPECT_LE(got, kFrames);
}

}  // namespace
