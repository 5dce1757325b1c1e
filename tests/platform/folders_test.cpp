/*
 * Checks how DocumentsFolder picks a path from XDG_DOCUMENTS_DIR and HOME, and how MakeFolders
 * creates a path with its parents.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace brisca {
namespace {

using test::ScopedEnv;
using test::TempDir;

bool IsFolder(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(DocumentsFolder, XdgVariableFirstThenHome) {
  TempDir tmp;
  {
    ScopedEnv home("HOME", tmp.path());
    // The trailing slash is dropped from the answer: docs/ comes back as docs.
    ScopedEnv xdg("XDG_DOCUMENTS_DIR", tmp / "docs/");
    EXPECT_EQ(DocumentsFolder(false), tmp / "docs");
    // With false the path is only worked out; the folder appears once the call is made with true.
    EXPECT_FALSE(IsFolder(tmp / "docs"));
    EXPECT_EQ(DocumentsFolder(true), tmp / "docs");
    EXPECT_TRUE(IsFolder(tmp / "docs"));
  }
  {
    ScopedEnv home("HOME", tmp.path());
    ScopedEnv xdg("XDG_DOCUMENTS_DIR", "relative/docs");  // not absolute: ignored
    EXPECT_EQ(DocumentsFolder(true), tmp / "Documents");
    EXPECT_TRUE(IsFolder(tmp / "Documents"));
  }
}

TEST(DocumentsFolder, NoneWithoutUsableVariablesOrWhenItCannotBeMade) {
  TempDir tmp;
  {
    ScopedEnv home("HOME", "");
    ScopedEnv xdg("XDG_DOCUMENTS_DIR", "");
    EXPECT_EQ(DocumentsFolder(false), std::nullopt);
  }
  test::WriteFile(tmp / "file", "x");
  // A regular file stands where a parent folder is needed, so the folder cannot be created.
  ScopedEnv xdg("XDG_DOCUMENTS_DIR", tmp / "file/docs");
  EXPECT_EQ(DocumentsFolder(true), std::nullopt);
}

TEST(MakeFolders, CreatesParentsAndAcceptsExisting) {
  TempDir tmp;
  EXPECT_TRUE(MakeFolders(tmp / "a/b/c"));
  EXPECT_TRUE(IsFolder(tmp / "a/b/c"));
  EXPECT_TRUE(MakeFolders(tmp / "a/b/c"));
  test::WriteFile(tmp / "f", "x");
  // An existing path counts as success only when it is a folder.
  EXPECT_FALSE(MakeFolders(tmp / "f"));
  EXPECT_FALSE(MakeFolders(""));
}

}  // namespace
}  // namespace brisca
