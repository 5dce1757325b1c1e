/*
 * Tests a ring with a single reader that keeps one slot free, drops its oldest frames when full
 * and appends eight zero bytes to what it reads. Frames are built from a tag, so the bytes that
 * come back can be compared with a freshly built copy. The first two tests also check the log
 * lines for overflow and for short buffers, and the last passes frames between two threads without
 * loss.
 */
#include "control/util/Ringbuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "control/util/debug_util.h"
#include "tests/support/log_capture.h"

namespace {

// Values wrap at 256, so tags repeat after 256 frames and cannot identify a frame in a longer run.
std::vector<uint8_t> Frame(uint8_t tag, size_t size) {
  std::vector<uint8_t> f(size);
  for (size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(tag + i);
  return f;
}

// The tag also becomes the flag and, times 10, the timestamp. A failed assertion here leaves only
// Put, not the calling test.
void Put(CRingBuffer& ring, uint8_t tag, size_t size = 64) {
  const auto f = Frame(tag, size);
  ASSERT_EQ(ring.Write(f.data(), static_cast<uint32_t>(f.size()), tag, tag * 10.0), 0);
}

// log_ is constructed before DebugInit runs and destroyed after DebugRelease, so the capture
// outlives the logging it observes.
class RingbufferLog : public ::testing::Test {
 protected:
  RingbufferLog() { DebugInit(); }
  ~RingbufferLog() override { DebugRelease(); }
  brisca::test::LogCapture log_;
};

TEST_F(RingbufferLog, AFullRingLosesItsOldestFramesAndKeepsTheNewest29InOrder) {
  CRingBuffer ring(30);
  // 30 slots hold 29 frames, so 40 writes push out frames 0 to 10, with one log line for each of
  // the 11.
  for (int i = 0; i < 40; ++i) Put(ring, static_cast<uint8_t>(i));
  EXPECT_EQ(ring.GetCount(), 29);
  EXPECT_EQ(log_.CountContaining("CRingBuffer,overflow buffer skip it 2", 1000), 11);

  std::vector<uint8_t> buf(200);
  for (int i = 11; i < 40; ++i) {
    uint32_t flag = 0;
    double ts = 0;
    ASSERT_EQ(ring.Read(buf.data(), static_cast<int32_t>(buf.size()), &flag, &ts), 64) << i;
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 64), Frame(static_cast<uint8_t>(i), 64));
    EXPECT_EQ(flag, static_cast<uint32_t>(i));
    EXPECT_EQ(ts, i * 10.0);
  }
  EXPECT_EQ(ring.Read(buf.data(), static_cast<int32_t>(buf.size()), nullptr, nullptr), 0);
}

TEST_F(RingbufferLog, ReadsAppendEightZerosAndCutFramesToTheRoomLeft) {
  CRingBuffer ring(30);
  Put(ring, 1, 1000);
  Put(ring, 2, 1000);
  std::vector<uint8_t> buf(1100, 0xEE);
  ASSERT_EQ(ring.Read(buf.data(), 1100, nullptr, nullptr), 1000);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 1000), Frame(1, 1000));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 1000, buf.begin() + 1008), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(buf[1008], 0xEE);

  std::vector<uint8_t> small(500, 0xEE);
  // Eight of the 500 bytes are kept for the zeros, which leaves 492 for the frame.
  ASSERT_EQ(ring.Read(small.data(), 500, nullptr, nullptr), 492);
  EXPECT_EQ(std::vector<uint8_t>(small.begin(), small.begin() + 492), Frame(2, 492));
  EXPECT_EQ(std::vector<uint8_t>(small.begin() + 492, small.end()), std::vector<uint8_t>(8, 0));
  EXPECT_TRUE(log_.Contains("CRingBuffer, not enough memory need 1008,but input only 500!", 1000));
}

TEST(Ringbuffer, RefusesBuffersOfEightBytesOrLessAndKeepsTheFrame) {
  CRingBuffer ring(30);
  Put(ring, 7, 16);
  uint8_t tiny[8] = {};
  for (int32_t size : {0, 1, 8}) EXPECT_EQ(ring.Read(tiny, size, nullptr, nullptr), 0) << size;
  EXPECT_EQ(ring.GetCount(), 1);
  EXPECT_EQ(ring.Read(nullptr, 0, nullptr, nullptr), 16);  // size of the next frame, nothing taken
  // Nine bytes leave room for one byte of the frame. The read still takes the whole 16-byte frame
  // from the ring, and the other 15 bytes are gone.
  uint8_t nine[9] = {};
  EXPECT_EQ(ring.Read(nine, 9, nullptr, nullptr), 1);
  EXPECT_EQ(nine[0], 7);
  EXPECT_EQ(ring.GetCount(), 0);
}

// One write is enough to release the hold here.
TEST(Ringbuffer, AfterRunningDryItHoldsBackUntilTheNextWrite) {
  CRingBuffer ring(30);
  uint8_t buf[128];
  EXPECT_EQ(ring.Read(buf, sizeof buf, nullptr, nullptr), 0);  // starts held
  Put(ring, 1);
  EXPECT_EQ(ring.Read(buf, sizeof buf, nullptr, nullptr), 64);
  EXPECT_EQ(ring.Read(buf, sizeof buf, nullptr, nullptr), 0);
  EXPECT_EQ(ring.Read(buf, sizeof buf, nullptr, nullptr), 0);
  Put(ring, 2);
  EXPECT_EQ(ring.Read(buf, sizeof buf, nullptr, nullptr), 64);
  EXPECT_EQ(buf[0], 2);
}

TEST(Ringbuffer, ASlotGrowsForALargerFrameAndRefusesEmptyWrites) {
  // With two slots only one frame can wait, so each is read before the next is written. Frames 1
  // and 2 use slots 0 and 1, and frame 3 returns to slot 0.
  CRingBuffer ring(2);
  Put(ring, 1, 10);
  std::vector<uint8_t> buf(10000);
  ASSERT_EQ(ring.Read(buf.data(), 10000, nullptr, nullptr), 10);
  Put(ring, 2, 10);
  ASSERT_EQ(ring.Read(buf.data(), 10000, nullptr, nullptr), 10);
  Put(ring, 3, 5000);  // slot 0 again, larger than its 2058 bytes
  ASSERT_EQ(ring.Read(buf.data(), 10000, nullptr, nullptr), 5000);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 5000), Frame(3, 5000));

  uint8_t byte = 0;
  EXPECT_EQ(ring.Write(&byte, 0, 0, 0), -1);
  EXPECT_EQ(ring.Write(nullptr, 1, 0, 0), -1);
  // A failed Init leaves the ring unusable: even a valid one-byte write is refused afterwards.
  EXPECT_EQ(ring.Init(0), -1);
  EXPECT_EQ(ring.Write(&byte, 1, 0, 0), -1);
}

TEST(Ringbuffer, OneWriterAndOneReaderPassEveryFrameWhole) {
  CRingBuffer ring(30);
  constexpr int kFrames = 2000;
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) {
      // Lengths run from 300 to 349 bytes, so the frame and its eight zeros fit the 1024-byte
      // buffer uncut.
      const auto f = Frame(static_cast<uint8_t>(i), 300 + i % 50);
      while (ring.GetCount() >= 28) std::this_thread::yield();  // never overflow
      ring.Write(f.data(), static_cast<uint32_t>(f.size()), 1, i);
    }
  });
  std::vector<uint8_t> buf(1024);
  int next = 0;
  while (next < kFrames) {
    double ts = 0;
    const int32_t n = ring.Read(buf.data(), static_cast<int32_t>(buf.size()), nullptr, &ts);
    // Means nothing to read yet, not the end; the loop ends by counting frames, which works only
    // because none is lost.
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    // The timestamp carries the full frame number, which the 8-bit tag cannot.
    ASSERT_EQ(ts, next);
    ASSERT_EQ(n, 300 + next % 50);
    ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), Frame(static_cast<uint8_t>(next), n));
    ++next;
  }
  writer.join();
}

}  // namespace
