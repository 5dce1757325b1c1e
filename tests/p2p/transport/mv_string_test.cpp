/*
 * Checks the growable string CMVStr and the string object that mvCreateString returns behind an
 * interface. The tests fix the rules that callers lean on: how the buffer grows, what happens at
 * and past the end of the text, and that null counts as empty text. Positions and counts out of
 * range leave a string unchanged. A source may also point into the string's own buffer.
 */
#include "p2p/transport/mv_string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CMVStrTest, EmptyStateHasNoBuffer) {
  CMVStr s;
  EXPECT_STREQ(s.Str(), "");
  EXPECT_EQ(s.Length(), 0u);
  EXPECT_EQ(s.Capacity(), 0u);
  s.Assign("abc");
  // Assigning an empty text gives the buffer back, so the capacity falls to 0. Str must still
  // return a valid empty text then, not null.
  s.Assign("");
  EXPECT_EQ(s.Capacity(), 0u);
  EXPECT_STREQ(s.Str(), "");
  s.Assign(nullptr);
  EXPECT_EQ(s.Length(), 0u);
  EXPECT_EQ(s.Equal(""), 1u);
  EXPECT_EQ(s.Equal(nullptr), 1u);
}

TEST(CMVStrTest, CapacityRoundsUpTo32AndNeverShrinks) {
  struct Case {
    uint32_t length;
    uint32_t capacity;
  };
  // The requested length does not include the terminator: the capacity is length + 1 rounded up to
  // a multiple of 32. So 31 fits in 32 bytes, while 32 needs 33 and gets 64.
  const Case cases[] = {{0, 32}, {1, 32}, {31, 32}, {32, 64}, {63, 64}, {64, 96}};
  for (const Case& c : cases) {
    CMVStr s;
    ASSERT_EQ(s.Reserve(c.length, false), 1u);
    EXPECT_EQ(s.Capacity(), c.capacity) << c.length;
  }
  CMVStr s;
  s.Reserve(32, false);
  s.Reserve(5, true);
  EXPECT_EQ(s.Capacity(), 64u);
  // With the terminator this is 0xFFFFFFF1, and rounding it up to a multiple of 32 gives 2^32,
  // which 32 bits cannot hold. Reserve has to report failure instead of wrapping to a tiny buffer.
  EXPECT_EQ(s.Reserve(0xFFFFFFF0u, true), 0u);  // cannot be had: unchanged
  EXPECT_EQ(s.Capacity(), 64u);
}

TEST(CMVStrTest, GrowthKeepsContent) {
  CMVStr s;
  std::string expect;
  for (int i = 0; i < 300; ++i) {
    const std::string piece = std::to_string(i) + ",";
    s.Append(piece.c_str());
    expect += piece;
    ASSERT_EQ(s.Length(), expect.size());
    ASSERT_GE(s.Capacity(), s.Length() + 1);
    ASSERT_EQ(s.Capacity() % 32, 0u);
  }
  EXPECT_EQ(std::string(s.Str()), expect);
  EXPECT_EQ(s.Str()[s.Length()], 0);
}

TEST(CMVStrTest, SourceInsideOwnBuffer) {
  // Runs clean under ASan: each operation reads its source before freeing it.
  CMVStr s("0123456789abcdefghijklmnopqrstu");  // 31 bytes: capacity 32, full
  ASSERT_EQ(s.Capacity(), 32u);
  // The result needs 63 bytes with its terminator, so the full 32-byte buffer must be replaced
  // while it is still the source.
  s.Append(s.Str());
  EXPECT_EQ(std::string(s.Str()), "0123456789abcdefghijklmnopqrstu0123456789abcdefghijklmnopqrstu");
  s.Assign(s.Str() + 10, 5);
  EXPECT_STREQ(s.Str(), "abcde");
  s.Assign(s.Str());
  EXPECT_STREQ(s.Str(), "abcde");
  s.Replace(1, 2, s.Str() + 3);  // "de" over "bc" with the tail moving
  EXPECT_STREQ(s.Str(), "adede");
  // Inserts the whole text in front of itself. The source is the very tail that has to move five
  // places to the right, so a careless move would copy changed bytes.
  s.Replace(0, 0, s.Str());
  EXPECT_STREQ(s.Str(), "adedeadede");
  s = s;
  EXPECT_STREQ(s.Str(), "adedeadede");
}

TEST(CMVStrTest, ReplaceAndFill) {
  struct Case {
    const char* start;
    uint32_t pos;
    uint32_t count;
    const char* text;
    const char* result;
  };
  // A range is valid when pos + count does not exceed the length, so position 5 with count 0
  // appends to "hello". Tested as a 32-bit sum, 1 + 0xFFFFFFFF would wrap to 0 and wrongly pass.
  const Case cases[] = {
      {"hello world", 6, 5, "there", "hello there"},
      {"hello world", 0, 5, "bye", "bye world"},
      {"hello", 5, 0, "!", "hello!"},
      {"hello", 0, 5, "", ""},
      {"hello", 6, 0, "x", "hello"},            // pos beyond the end
      {"hello", 2, 4, "x", "hello"},            // range past the end
      {"hello", 1, 0xFFFFFFFFu, "x", "hello"},  // would wrap
      {"hello", 0xFFFFFFFFu, 2, "x", "hello"},
  };
  for (const Case& c : cases) {
    CMVStr s(c.start);
    s.Replace(c.pos, c.count, c.text);
    EXPECT_STREQ(s.Str(), c.result) << c.start << " " << c.pos << " " << c.count;
  }
  CMVStr s("a--b");
  s.ReplaceFill(1, 2, 40, '=');
  EXPECT_EQ(std::string(s.Str()), "a" + std::string(40, '=') + "b");
  // The range would wrap and is refused, so the length stays 1 + 40 + 1 = 42.
  s.ReplaceFill(1, 0xFFFFFFFFu, 1, 'x');
  EXPECT_EQ(s.Length(), 42u);
}

TEST(CMVStrTest, SearchesAtAndBeyondTheEnd) {
  const CMVStr s("abcabc");
  EXPECT_EQ(s.Find("ca", 0), 2u);
  EXPECT_EQ(s.Find("abc", 1), 3u);
  // The end itself is a valid start, where the empty text is found; one position further nothing
  // is.
  EXPECT_EQ(s.Find("", 6), 6u);
  EXPECT_EQ(s.Find("a", 6), MV_NPOS);
  EXPECT_EQ(s.Find("", 7), MV_NPOS);
  EXPECT_EQ(s.FindChar('c', 3), 5u);
  // FindChar can find the terminator at index 6, whereas FindOneOfChar never matches the character
  // 0.
  EXPECT_EQ(s.FindChar(0, 6), 6u);
  EXPECT_EQ(s.FindChar('a', 6), MV_NPOS);
  EXPECT_EQ(s.FindChar('a', 100), MV_NPOS);
  EXPECT_EQ(s.FindOneOfChar(0, 0), MV_NPOS);
  EXPECT_EQ(s.FindOneOfChar('b', 2), 4u);
  EXPECT_EQ(s.FindOneOf("xc", 0), 2u);
  EXPECT_EQ(s.FindOneOf("xy", 0), MV_NPOS);
  // A backward search includes its start position, and MV_NPOS means from the last character. From
  // 2 it therefore passes the "a" at 3 and finds the one at 0.
  EXPECT_EQ(s.RFindChar('a', MV_NPOS), 3u);
  EXPECT_EQ(s.RFindChar('a', 2), 0u);
  EXPECT_EQ(s.RFindOneOf("ab", MV_NPOS), 4u);
  EXPECT_EQ(s.RFindOneOf("c", 0xFFFFFFFFu), 5u);
  EXPECT_EQ(s.RFindOneOf("x", MV_NPOS), MV_NPOS);
  EXPECT_EQ(CMVStr().RFindChar('a', 0), MV_NPOS);
  EXPECT_EQ(CMVStr().Find("", 0), 0u);
}

TEST(CMVStrTest, CompareAndMid) {
  const CMVStr s("abcdef");
  // At most count characters of either side are compared, so "cd" equals "cdxx" for a count of 2.
  EXPECT_EQ(s.CompareN(2, 2, "cdxx"), 0);
  EXPECT_EQ(s.CompareN(2, 3, "cdx"), -1);
  EXPECT_EQ(s.CompareN(0, 6, "abcdee"), 1);
  EXPECT_EQ(s.CompareN(6, 5, ""), 0);
  EXPECT_EQ(s.CompareN(6, 5, "a"), -1);
  // Position 6 is the end and compares as an empty text. Position 7 lies beyond it and gives -1
  // even against an empty text.
  EXPECT_EQ(s.CompareN(7, 5, ""), -1);
  EXPECT_STREQ(s.Mid(2, 3).Str(), "cde");
  EXPECT_STREQ(s.Mid(4, 0xFFFFFFFFu).Str(), "ef");  // clamped
  EXPECT_EQ(s.Mid(6, 1).Length(), 0u);
  EXPECT_STREQ(CMVStr::Concat("ab", nullptr).Str(), "ab");
  EXPECT_STREQ(CMVStr::Concat(nullptr, "cd").Str(), "cd");
}

TEST(IMVStringTest, OperationsThroughTheInterface) {
  MVStringPtr s(mvCreateString("path\\to\\file"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Length(), 12u);
  EXPECT_EQ(s->CharAt(0), 'p');
  EXPECT_EQ(s->CharAt(12), 0);
  EXPECT_EQ(s->RFindChar('\\', MV_NPOS), 7u);
  EXPECT_EQ(s->FindStr("to", 0), 5u);
  EXPECT_EQ(s->SetN("abcdef", 3), 1u);
  EXPECT_STREQ(s->Str(), "abc");
  EXPECT_EQ(s->Replace(1, 1, "XYZ"), 1u);
  EXPECT_STREQ(s->Str(), "aXYZc");
  // The result is 1 although nothing changes (4 + 2 is past the length of 5), so a caller cannot
  // detect a bad range from it.
  EXPECT_EQ(s->Replace(4, 2, "no"), 1u);  // out of range: unchanged
  EXPECT_STREQ(s->Str(), "aXYZc");
  MVStringPtr mid(s->Mid(1, 3));
  ASSERT_TRUE(mid);
  EXPECT_STREQ(mid->Str(), "XYZ");
  // A start beyond the end gives a new empty string object, not null; the smart pointer owns it
  // like any other result.
  MVStringPtr none(s->Mid(9, 3));
  ASSERT_TRUE(none);
  EXPECT_STREQ(none->Str(), "");
  EXPECT_EQ(s->Set(""), 1u);
  EXPECT_STREQ(s->Str(), "");
  EXPECT_EQ(s->Length(), 0u);
  MVStringPtr empty(mvCreateString(nullptr));
  ASSERT_TRUE(empty);
  EXPECT_STREQ(empty->Str(), "");
}

}  // namespace
