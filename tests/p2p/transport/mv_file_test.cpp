/*
 * Exercises file reads, file information, folder creation and time text on a temporary folder.
 * Reads take an offset and use one size variable for both the request and the result, so it is set
 * again before each call. Folder paths are given with '\' and checked again with '/' to show that
 * both reach the same place.
 */
#include "p2p/transport/mv_file.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "p2p/transport/mv_time.h"
#include "tests/support/temp_dir.h"

namespace {

using brisca::test::TempDir;
using brisca::test::WriteFile;

// Matches exactly 19 characters, which is why the time buffers here have 20 bytes.
const std::regex kTimeText(R"(\d{4}-\d{2}-\d{2},\d{2}:\d{2}:\d{2})");

TEST(MvFileTest, ReadWholePartAndPastTheEnd) {
  TempDir dir;
  const std::string path = dir / "data.bin";
  WriteFile(path, "0123456789");
  uint8_t buf[32] = {};
  uint32_t size = 4;
  ASSERT_EQ(mvFileRead(path.c_str(), buf, &size, 3), 1u);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "3456");
  size = sizeof buf;
  ASSERT_EQ(mvFileRead(path.c_str(), buf, &size, 0), 1u);  // fewer bytes, then the end
  EXPECT_EQ(size, 10u);
  size = 5;
  ASSERT_EQ(mvFileRead(path.c_str(), buf, &size, 20), 1u);
  // Starting beyond the end is a success with zero bytes, unlike a missing file or a folder, which
  // return 0.
  EXPECT_EQ(size, 0u);
  size = 5;
  EXPECT_EQ(mvFileRead((dir / "missing").c_str(), buf, &size, 0), 0u);
  EXPECT_EQ(mvFileRead(dir.path().c_str(), buf, &size, 0), 0u);  // a folder
}

TEST(MvFileTest, InfoOfFilesOnly) {
  TempDir dir;
  const std::string path = dir / "f.txt";
  WriteFile(path, "hello");
  uint32_t size = 0;
  char text[20];
  ASSERT_EQ(mvFileInfo(path.c_str(), &size, text, sizeof text), 1u);
  EXPECT_EQ(size, 5u);
  EXPECT_TRUE(std::regex_match(text, kTimeText)) << text;
  EXPECT_EQ(mvFileInfo(path.c_str(), nullptr, text, 19), 0u);  // 19 characters need 20 bytes
  // Both outputs are optional: a null size pointer and a null text of size 0 still give success
  // for an existing file.
  EXPECT_EQ(mvFileInfo(path.c_str(), nullptr, nullptr, 0), 1u);
  EXPECT_EQ(mvFileInfo(dir.path().c_str(), &size, nullptr, 0), 0u);
  EXPECT_EQ(mvFileInfo((dir / "none").c_str(), &size, nullptr, 0), 0u);
}

TEST(MvFileTest, FoldersInTheEnginePathForm) {
  TempDir dir;
  const std::string sub = dir.path() + "\\Meshvane";  // engine paths use '\'
  EXPECT_FALSE(mvDirOpen(sub.c_str()));
  ASSERT_EQ(mvDirCreate(sub.c_str()), 1u);
  EXPECT_EQ(mvDirCreate(sub.c_str()), 1u);  // exists already
  MVDirPtr d = mvDirOpen(sub.c_str());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->handle, -1);
  EXPECT_EQ(std::string(d->pattern.Str()), sub + "\\*");
  // Opening the same folder with '/' proves that '\' was treated as a separator and not as part of
  // a name.
  EXPECT_TRUE(mvDirOpen((dir / "Meshvane").c_str()));
  EXPECT_EQ(mvDirCreate((dir.path() + "\\a\\b").c_str()), 0u);  // parent missing
  WriteFile(dir / "plain", "x");
  // A plain file of that name does not count as an existing folder.
  EXPECT_EQ(mvDirCreate((dir / "plain").c_str()), 0u);
  mvDirClose(nullptr);
}

TEST(MvTimeTest, LocalTimeText) {
  char text[20];
  EXPECT_EQ(mvLocalTimeText(text, sizeof text), 19u);
  EXPECT_TRUE(std::regex_match(text, kTimeText)) << text;
  EXPECT_EQ(mvLocalTimeText(text, 19), 0u);
  EXPECT_EQ(mvLocalTimeText(nullptr, 20), 0u);
  // Only the length is checked, because the text of time 0 depends on the local time zone.
  ASSERT_EQ(mvTimeText(0, text, sizeof text), 19u);
}

}  // namespace
