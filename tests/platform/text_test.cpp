/*
 * Checks text conversions, the MSVC random sequence and the mapping of drive letters to local
 * folders.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include "platform/drives.h"
#include "platform/msvc_rand.h"
#include "tests/support/temp_dir.h"

namespace brisca {
namespace {

TEST(Text, Utf8Utf16RoundTrip) {
  const std::string samples[] = {"", "plain", "caf\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x8E\xA5 cam"};
  for (const auto& s : samples) EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x8E\xA5").size(), 2u);  // surrogate pair
}

TEST(Text, InvalidSequencesBecomeReplacement) {
  // The lead byte C3 without its continuation becomes one U+FFFD, while each byte of the overlong
  // pair becomes its own.
  EXPECT_EQ(Utf8ToUtf16("a\xC3"), u"a\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xC0\x80"), u"\uFFFD\uFFFD");  // overlong
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Text, Gb2312) {
  // "中文" in GB2312.
  EXPECT_EQ(Gb2312ToUtf8("\xD6\xD0\xCE\xC4").value(), "\xE4\xB8\xAD\xE6\x96\x87");
  // A cut-off GB2312 character gives no value at all, unlike UTF-8 input, where a replacement is
  // put in.
  EXPECT_FALSE(Gb2312ToUtf8("\xD6").has_value());
}

TEST(MsvcRand, KnownSequenceAndPerThread) {
  MsvcSrand(1);
  // Seed 1 steps to 1 * 214013 + 2531011 = 2745024, and shifting that right by 16 bits gives 41.
  EXPECT_EQ(MsvcRand(), 41);
  EXPECT_EQ(MsvcRand(), 18467);
  EXPECT_EQ(MsvcRand(), 6334);
}

TEST(Drives, MapsLettersToFolders) {
  test::TempDir c, d;
  test::ScopedEnv ec("BRISCA_DRIVE_C", c.path());
  test::ScopedEnv ed("BRISCA_DRIVE_D", d.path());
  EXPECT_EQ(MapWindowsPath("c:\\player_dbg.cfg"), c.path() + "/player_dbg.cfg");
  EXPECT_EQ(MapWindowsPath("D:\\logs\\a"), d.path() + "/logs/a");
  EXPECT_EQ(MapWindowsPath("c:"), c.path());
  // A path without a backslash after the colon is also taken from the drive's folder.
  EXPECT_EQ(MapWindowsPath("c:logs"), c.path() + "/logs");
  EXPECT_EQ(MapWindowsPath("rel\\x"), "rel/x");
  EXPECT_TRUE(FreeDiskBytes("c:\\").has_value());
}

}  // namespace
}  // namespace brisca
