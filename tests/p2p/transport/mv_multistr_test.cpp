/*
 * Checks a string that holds its text in up to three encodings and converts to one when a getter
 * asks for it. Sources are either borrowed, keeping the caller's pointer, or copied, and the
 * pointer comparisons tell the two apart. ANSI text is expected to have the same bytes as UTF-8.
 */
#include "p2p/transport/mv_multistr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The literal is split before "e" because a hex escape takes every hex digit that follows, and 'e'
// is one.
const char kUtf8[] = "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";  // Grüße 日本 😀
const char16_t kUtf16[] = u"Gr\u00FC\u00DFe \u65E5\u672C \U0001F600";

TEST(CMVMultiStr, ConvertsBetweenEncodings) {
  for (uint32_t enc : {MV_ENC_UTF8, MV_ENC_ANSI}) {
    CMVMultiStr s(kUtf8, enc, true);
    EXPECT_EQ(std::u16string(s.GetUtf16()), kUtf16);
    EXPECT_STREQ(s.GetUtf8(), kUtf8);
    EXPECT_STREQ(s.GetAnsi(), kUtf8);
    // One bit per encoding number; after the three getters all forms are held.
    EXPECT_EQ(s.Present(), (1u << MV_ENC_UTF8) | (1u << MV_ENC_ANSI) | (1u << MV_ENC_UTF16));
  }
  CMVMultiStr w(kUtf16, MV_ENC_UTF16, false);
  EXPECT_STREQ(w.GetUtf8(), kUtf8);
  EXPECT_STREQ(w.GetAnsi(), kUtf8);
  EXPECT_EQ(static_cast<const void*>(w.GetUtf16()), static_cast<const void*>(kUtf16));
}

TEST(CMVMultiStr, BorrowedAndCopiedSources) {
  char source[] = "path/one";
  {
    CMVMultiStr borrowed(source, MV_ENC_UTF8, false);
    EXPECT_EQ(borrowed.GetUtf8(), source);
    borrowed.Clear();  // must leave the caller's text alone
    EXPECT_STREQ(source, "path/one");
    // A cleared string gives empty text, not null.
    EXPECT_STREQ(borrowed.GetUtf8(), "");
  }
  CMVMultiStr copied(source, MV_ENC_UTF8, true);
  EXPECT_NE(copied.GetUtf8(), source);
  std::strcpy(source, "changed!");
  // The copy keeps the old text although the source array has just been overwritten.
  EXPECT_STREQ(copied.GetUtf8(), "path/one");
  // Set replaces what was held.
  EXPECT_EQ(copied.Set(u"x", MV_ENC_UTF16, true), 1u);
  EXPECT_STREQ(copied.GetUtf8(), "x");
}

TEST(CMVMultiStr, RefusesUnknownEncodings) {
  CMVMultiStr s;
  EXPECT_STREQ(s.GetUtf8(), "");
  EXPECT_EQ(s.GetUtf16()[0], u'\0');
  EXPECT_EQ(s.Set("a", 0, true), 0u);
  EXPECT_EQ(s.Set("a", 4, true), 0u);
  EXPECT_EQ(s.Set(nullptr, MV_ENC_UTF8, true), 0u);
  EXPECT_STREQ(static_cast<const char*>(s.Get(9)), "");
  EXPECT_EQ(s.Set("a", MV_ENC_UTF8, false), 1u);
  // The encoding is checked before the held text is released, so "a" survives the refused call.
  EXPECT_EQ(s.Set("b", 7, false), 0u);  // refused before anything is cleared
  EXPECT_STREQ(s.GetUtf8(), "a");
}

}  // namespace
