/*
 * Checks the string item format and the small buffer helpers. An item is a big-endian 32-bit
 * length that counts the NUL, then the text, the NUL and zero padding up to a multiple of four.
 * Packed items are unpacked again, and malformed ones are fed from heap blocks of exact size.
 */
#include "p2p/transport/mv_wirestr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p2p/transport/mv_buf.h"

namespace {

// A heap block of exactly the given bytes, so that ASan sees any overread.
struct Exact {
  explicit Exact(const std::vector<uint8_t>& bytes)
      : size(static_cast<uint32_t>(bytes.size())), data(std::make_unique<uint8_t[]>(bytes.size())) {
    // An empty vector may hand out a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
  }
  uint32_t size;
  std::unique_ptr<uint8_t[]> data;
};

TEST(MvWireStrTest, PackLayout) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
  };
  // "abcd" has length 5 with its NUL, padded to 8, so the item takes 4 + 8 = 12 bytes.
  const Case cases[] = {
      {"abc", {0, 0, 0, 4, 'a', 'b', 'c', 0}},
      {"abcd", {0, 0, 0, 5, 'a', 'b', 'c', 'd', 0, 0, 0, 0}},
      {"", {0, 0, 0, 1, 0, 0, 0, 0}},
      {"abcdefg", {0, 0, 0, 8, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 0}},
  };
  for (const Case& c : cases) {
    const auto size = static_cast<uint32_t>(c.bytes.size());
    // The 0xEE filler shows that the padding is really written as zeros and not left as it was.
    Exact out(std::vector<uint8_t>(size, 0xEE));
    ASSERT_EQ(mvWireStrPack(out.data.get(), size, c.text), size) << c.text;
    EXPECT_EQ(std::vector<uint8_t>(out.data.get(), out.data.get() + size), c.bytes) << c.text;
    EXPECT_EQ(mvWireStrPack(out.data.get(), size - 1, c.text), 0u) << c.text;

    uint32_t used = 0;
    const char* back = mvWireStrUnpack(out.data.get(), size, &used);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back, c.text);
    EXPECT_EQ(used, size);
  }
}

TEST(MvWireStrTest, UnpackRefusesHostileItems) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* text;  // null: refused
    uint32_t used;
  };
  // The length has to be checked before it is rounded up: 0xFFFFFFFD + 3 wraps to 0 in 32 bits and
  // would then seem to fit. The NUL must lie within the counted length, so length 3 over "abc" is
  // refused although a zero follows. An early NUL is accepted, and used still covers the whole
  // item, 4 + 4 = 8.
  const Case cases[] = {
      {"empty", {}, nullptr, 0},
      {"short length word", {0, 0, 4}, nullptr, 0},
      {"length 0", {0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0},
      {"length only", {0, 0, 0, 1}, nullptr, 0},
      {"padding past the end", {0, 0, 0, 1, 0}, nullptr, 0},
      {"text past the end", {0, 0, 0, 9, 'a', 'b', 'c', 0}, nullptr, 0},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 0, 0, 0}, nullptr, 0},
      {"length that wraps when padded", {0xFF, 0xFF, 0xFF, 0xFD, 'a', 0, 0, 0}, nullptr, 0},
      {"no NUL", {0, 0, 0, 4, 'a', 'b', 'c', 'd'}, nullptr, 0},
      {"NUL only in the padding", {0, 0, 0, 3, 'a', 'b', 'c', 0}, nullptr, 0},
      {"early NUL", {0, 0, 0, 4, 'a', 0, 'c', 'd'}, "a", 8},
      {"trailing bytes", {0, 0, 0, 2, 'x', 0, 0, 0, 9, 9}, "x", 8},
  };
  for (const Case& c : cases) {
    Exact in(c.bytes);
    // An arbitrary start value shows that a refused item leaves used untouched.
    uint32_t used = 12345;
    const char* got = mvWireStrUnpack(in.data.get(), in.size, &used);
    if (c.text == nullptr) {
      EXPECT_EQ(got, nullptr) << c.what;
      EXPECT_EQ(used, 12345u) << c.what;
    } else {
      ASSERT_NE(got, nullptr) << c.what;
      EXPECT_STREQ(got, c.text) << c.what;
      EXPECT_EQ(used, c.used) << c.what;
    }
  }
  EXPECT_EQ(mvWireStrUnpack(nullptr, 100, nullptr), nullptr);
}

TEST(MvBufTest, AllocFreeAndRChr) {
  MV_BUF buf{};
  ASSERT_EQ(mvBufAlloc(&buf, 1500, 24), 1u);
  EXPECT_NE(buf.data, nullptr);
  EXPECT_EQ(buf.size, 1500u);
  EXPECT_EQ(buf.offset, 24u);
  EXPECT_EQ(buf.length, 0u);
  EXPECT_EQ(buf.position, 0u);
  mvBufFree(&buf);
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.size, 0u);
  EXPECT_EQ(buf.offset, 0u);
  mvBufFree(&buf);  // nothing held: nothing happens

  const char text[] = "a/b/c";
  // The search runs backwards over the first n bytes only: with 5 it finds the slash at index 3,
  // with 3 it sees "a/b" and finds the one at index 1.
  EXPECT_EQ(mvMemRChr(text, '/', 5), text + 3);
  EXPECT_EQ(mvMemRChr(text, '/', 3), text + 1);
  EXPECT_EQ(mvMemRChr(text, 'a', 1), text);
  EXPECT_EQ(mvMemRChr(text, '/', 1), nullptr);
  EXPECT_EQ(mvMemRChr(text, 'a', 0), nullptr);
}

}  // namespace
