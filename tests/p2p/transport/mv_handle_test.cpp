#include "p2p/transport/mv_handle.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/msvc_rand.h"

namespace {

TEST(MvHandleTest, RandCookieNeverZeroNorPrevious) {
  brisca::MsvcSrand(12345);
  uint16_t previous = 0;
  std::set<uint16_t> seen;
  for (int i = 0; i < 200000; ++i) {
    const uint16_t c = mvRandCookie(previous);
    ASSERT_NE(c, 0);
    ASSERT_NE(c, previous);
    ASSERT_LE(c, 32767);
    seen.insert(c);
    previous = c;
  }
  EXPECT_GT(seen.size(), 30000u);  // the whole range is used
  // A fixed previous value of every possible kind is avoided too.
  for (uint16_t p : {uint16_t{1}, uint16_t{32767}, uint16_t{40000}}) {
    for (int i = 0; i < 50000; ++i) ASSERT_NE(mvRandCookie(p), p);
  }
}

TEST(MvHandleTest, RenewedCheckWordChangesTheHandle) {
  uint16_t word = mvRandCookie(0);
  const uint32_t before = mvHandleMake(7, word);
  EXPECT_EQ(mvHandleIndex(before), 7u);
  EXPECT_EQ(mvHandleCheck(before), word);
  EXPECT_NE(before, 0u);
  mvCheckWordRenew(&word);
  const uint32_t after = mvHandleMake(7, word);
  EXPECT_NE(after, before);
  EXPECT_EQ(mvHandleIndex(after), 7u);
  EXPECT_EQ(mvHandleMake(0xFFFF, 0x7FFF), 0xFFFF7FFFu);
}

TEST(MvHandleTest, CheckWordsArePerThread) {
  // Seeded alike, two threads draw the same sequence: the generator is per thread.
  auto draw = [](uint16_t* out) {
    brisca::MsvcSrand(99);
    for (int i = 0; i < 8; ++i) out[i] = mvRandCookie(0);
  };
  uint16_t a[8];
  uint16_t b[8];
  std::thread t1(draw, a);
  t1.join();
  std::thread t2(draw, b);
  t2.join();
  EXPECT_TRUE(std::equal(a, a + 8, b));
}

TEST(MvHandleTest, SessionCookiesComeFromTheSystemGenerator) {
  // Equal seeds of the per-thread generator must not give equal cookies.
  brisca::MsvcSrand(1);
  const uint32_t a = mvRandU32();
  brisca::MsvcSrand(1);
  const uint32_t b = mvRandU32();
  EXPECT_NE(a, b);
  std::set<uint32_t> seen;
  for (int i = 0; i < 10000; ++i) {
    const uint32_t v = mvRandU32();
    ASSERT_NE(v, 0u);
    seen.insert(v);
  }
  EXPECT_GT(seen.size(), 9990u);
}

}  // namespace
