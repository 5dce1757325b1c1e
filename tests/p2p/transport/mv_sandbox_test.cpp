/*
 * Checks where the engine puts its folders. The home comes from the settings file in the documents
 * folder if it names an existing folder, otherwise it is the documents folder, and without one a
 * drive is searched for. CMVSandbox adds "Meshvane" to the home to form the root and creates
 * sub-folders under it on request. The fixture points HOME at a temporary folder, so each test has
 * its own file tree. Expected paths mix '/' from the host with the '\' that the engine appends.
 */
#include "p2p/transport/mv_sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_settings.h"
#include "tests/support/temp_dir.h"

namespace {

using brisca::test::ScopedEnv;
using brisca::test::TempDir;
using brisca::test::WriteFile;

bool IsFolder(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A user whose home is a temporary folder, with no documents folder variable.
class SandboxTest : public ::testing::Test {
 protected:
  std::string Docs() const { return tmp / "Documents"; }
  void WriteSettings(const std::string& doc) {
    ::mkdir(Docs().c_str(), 0755);
    WriteFile(Docs() + "/mvSetting.cfg", doc);
  }
  std::optional<std::string> Home() {
    char out[MV_HOME_MAX];
    // A new sandbox for each call, so no earlier object's state can hide a changed settings file.
    if (!CMVSandbox().GetHome(out, sizeof(out))) return std::nullopt;
    return std::string(out);
  }

  // Must be declared before home, whose initial value is read from tmp.path().
  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path()};
  ScopedEnv xdg{"XDG_DOCUMENTS_DIR", ""};
};

TEST_F(SandboxTest, WithoutSettingsTheHomeIsTheDocumentsFolder) {
  char path[MV_PATH_MAX];
  ASSERT_EQ(mvDefSettingPath(path, sizeof(path)), 1u);
  EXPECT_EQ(std::string(path), Docs() + "\\mvSetting.cfg");
  EXPECT_EQ(Home(), Docs());
  EXPECT_TRUE(IsFolder(Docs()));  // created when missing

  CMVSandbox box;
  ASSERT_EQ(box.GetRoot(), 1u);
  EXPECT_EQ(std::string(box.Root().Str()), Docs() + "\\Meshvane");
  EXPECT_TRUE(IsFolder(Docs() + "/Meshvane"));
}

TEST_F(SandboxTest, SettingsHomeWhenItExists) {
  ::mkdir((tmp / "alt(1)").c_str(), 0755);
  struct Case {
    std::string doc;
    std::string home;
  };
  // In a value, &A stands for '(' and &B for ')', so alt&A1&B names the folder alt(1). The second
  // row adds empty [] parts and neighbouring entries. The other rows fall back to the documents
  // folder: missing target, empty value, unclosed braces and empty file.
  const Case cases[] = {
      {"(SANDBOX){(Home){" + tmp.path() + "/alt&A1&B}}", tmp / "alt(1)"},
      {"(Other)[]{x}(SANDBOX)[]{(Path)[]{y}(Home)[]{" + tmp.path() + "/alt&A1&B}}", tmp / "alt(1)"},
      {"(SANDBOX){(Home){" + tmp.path() + "/missing}}", Docs()},
      {"(SANDBOX){(Home){}}", Docs()},
      {"(SANDBOX){(Home){" + tmp.path() + "/alt", Docs()},  // malformed
      {"", Docs()},
  };
  for (const Case& c : cases) {
    WriteSettings(c.doc);
    EXPECT_EQ(Home(), c.home) << c.doc;
  }
  WriteSettings(cases[0].doc);
  CMVSandbox box;
  ASSERT_EQ(box.GetRoot(), 1u);
  EXPECT_EQ(std::string(box.Root().Str()), tmp / "alt(1)\\Meshvane");
  EXPECT_TRUE(IsFolder(tmp / "alt(1)/Meshvane"));
}

TEST_F(SandboxTest, SettingsFileAboveOneMebibyteIsNotRead) {
  ::mkdir((tmp / "alt").c_str(), 0755);
  const std::string doc = "(SANDBOX){(Home){" + tmp.path() + "/alt}}";
  for (size_t size : {size_t{MV_SETTING_MAX}, size_t{MV_SETTING_MAX} + 1}) {
    // Trailing spaces bring the document to exactly the limit and then one byte over, without
    // changing its meaning.
    WriteSettings(doc + std::string(size - doc.size(), ' '));
    // An oversized file does not make the home fail: the documents folder is used, while Load
    // itself reports the failure.
    EXPECT_EQ(Home(), size <= MV_SETTING_MAX ? tmp / "alt" : Docs()) << size;
    CMVSetting setting;
    EXPECT_EQ(setting.Load((Docs() + "\\mvSetting.cfg").c_str()), size <= MV_SETTING_MAX ? 1u : 0u);
  }
}

TEST_F(SandboxTest, SettingsReader) {
  CMVSetting setting;
  EXPECT_EQ(setting.GetValue("SANDBOX.Home"), nullptr);  // nothing loaded
  ASSERT_EQ(setting.Load((tmp / "none.cfg").c_str()), 1u);  // a missing file is an empty document
  EXPECT_EQ(setting.GetValue("SANDBOX.Home"), nullptr);
  WriteFile(tmp / "s.cfg", "(SANDBOX){(Home){D:&Bx}}");
  ASSERT_EQ(setting.Load((tmp / "s.cfg").c_str()), 1u);
  EXPECT_STREQ(setting.Path(), (tmp / "s.cfg").c_str());
  EXPECT_STREQ(setting.GetValue("SANDBOX.Home"), "D:)x");
  // A section that holds only entries gives an empty value; null is kept for names that are not
  // found.
  EXPECT_STREQ(setting.GetValue("SANDBOX"), "");
  EXPECT_EQ(setting.GetValue(nullptr), nullptr);
  setting.Free();
  EXPECT_EQ(setting.GetValue("SANDBOX.Home"), nullptr);
  EXPECT_STREQ(setting.Path(), "");
}

TEST_F(SandboxTest, SubFolders) {
  CMVSandbox box;
  char out[MV_PATH_MAX];
  // A buffer size of 0 is refused even when creation is asked for.
  EXPECT_EQ(box.GetSub("Log", out, 0, 1), 0u);
  // The last argument decides whether a missing folder may be created.
  EXPECT_EQ(box.GetSub("Log", out, sizeof(out), 0), 0u);  // missing, not created
  EXPECT_FALSE(IsFolder(Docs() + "/Meshvane/Log"));
  ASSERT_EQ(box.GetSub("Log", out, sizeof(out), 1), 1u);
  EXPECT_EQ(std::string(out), Docs() + "\\Meshvane\\Log");
  EXPECT_TRUE(IsFolder(Docs() + "/Meshvane/Log"));
  EXPECT_EQ(box.GetSub("Log", out, sizeof(out), 0), 1u);  // exists now
  // A buffer one byte short fails instead of cutting the path.
  const size_t len = std::string(out).size();
  char small[MV_PATH_MAX] = "untouched";
  // len leaves no room for the NUL, and the caller's buffer must stay as it was.
  EXPECT_EQ(box.GetSub("Log", small, static_cast<uint32_t>(len), 0), 0u);
  EXPECT_STREQ(small, "untouched");
  EXPECT_EQ(box.GetSub("Log", small, static_cast<uint32_t>(len + 1), 0), 1u);
  // A folder that cannot be made.
  WriteFile(Docs() + "/Meshvane/file", "x");
  // "file" is a plain file, so no folder can be created below it.
  EXPECT_EQ(box.GetSub("file\\sub", out, sizeof(out), 1), 0u);
}

TEST_F(SandboxTest, PathsThatDoNotFitFail) {
  // A home of 251 bytes fits the 256-byte home but the root would need 261.
  std::string deep = tmp.path();
  while (deep.size() < 251) deep += "/" + std::string(std::min<size_t>(100, 251 - deep.size() - 1), 'd');
  ASSERT_EQ(deep.size(), 251u);
  ASSERT_EQ(::system(("mkdir -p '" + deep + "'").c_str()), 0);
  WriteSettings("(SANDBOX){(Home){" + deep + "}}");
  EXPECT_EQ(Home(), deep);
  CMVSandbox box;
  // The root adds "\Meshvane", 9 characters, and the NUL: 251 + 9 + 1 = 261.
  EXPECT_EQ(box.GetRoot(), 0u);
  EXPECT_STREQ(box.Root().Str(), "");
  // A default home longer than the caller's buffer fails instead of being cut.
  char out[8] = "x";
  EXPECT_EQ(mvDefaultHome(out, sizeof(out)), 0u);
  EXPECT_STREQ(out, "x");
}

TEST_F(SandboxTest, DrivesWhenThereIsNoDocumentsFolder) {
  // With the documents variable empty as well, no documents folder can be worked out and the drive
  // search begins.
  ScopedEnv noHome("HOME", "");
  ScopedEnv c("BRISCA_DRIVE_C", tmp / "c");  // missing: the folder cannot be made there
  ScopedEnv d("BRISCA_DRIVE_D", tmp / "d");
  ScopedEnv e("BRISCA_DRIVE_E", tmp / "e");
  ScopedEnv f("BRISCA_DRIVE_F", tmp / "f");
  char out[MV_HOME_MAX];
  // None of the four mapped folders exists yet, so a trial folder cannot be created on any drive.
  EXPECT_EQ(mvDefaultHome(out, sizeof(out)), 0u);  // no drive qualifies
  ::mkdir((tmp / "e").c_str(), 0755);
  ASSERT_EQ(mvDefaultHome(out, sizeof(out)), 1u);
  EXPECT_STREQ(out, "E:");
  // The search tests a drive by creating a folder there, and must leave nothing behind on the
  // drive it picks.
  EXPECT_FALSE(IsFolder(tmp / "e/Meshvane"));  // the probe is removed again
  ::mkdir((tmp / "d").c_str(), 0755);
  ::mkdir((tmp / "d/Meshvane").c_str(), 0755);
  ASSERT_EQ(mvDefaultHome(out, sizeof(out)), 1u);
  // E still qualifies, but D is now preferred; its Meshvane folder was there before the search.
  EXPECT_STREQ(out, "D:");
  CMVSandbox box;
  ASSERT_EQ(box.GetRoot(), 1u);
  // The root keeps the drive letter form, not the host folder that the variable maps it to.
  EXPECT_STREQ(box.Root().Str(), "D:\\Meshvane");
}

std::string g_lastLine;
void Capture(uint32_t, const char* line) { g_lastLine = line; }

TEST_F(SandboxTest, OpeningTheLogWithoutAPathMakesTheEngineFolders) {
  // The log takes its folder from the shared sandbox, so a root kept from earlier use must be
  // dropped before this test's HOME can count.
  mvSandboxGet()->Reset();
  ASSERT_EQ(mvLogOpen(0xFFFF, nullptr, "monitor"), 1u);
  EXPECT_EQ(std::string(mvLogGet()->Path().Str()), Docs() + "\\Meshvane\\Log");
  EXPECT_TRUE(IsFolder(Docs() + "/Meshvane/Log"));
  EXPECT_STREQ(mvLogGet()->Name().Str(), "monitor");
  // The root is kept: a later failure to make a sub-folder is logged.
  ASSERT_EQ(mvLogAddOutput(&Capture), 1u);
  WriteFile(Docs() + "/Meshvane/x", "");
  char out[MV_PATH_MAX];
  // "x" is a plain file, so creating "x\y" fails and the sandbox reports it through the shared
  // log.
  EXPECT_EQ(mvSandboxGetSub("x\\y", out, sizeof(out), 1), 0u);
  EXPECT_NE(g_lastLine.find(": CMVSandbox::GetSub, Create root failed, SubDir=x\\y\r\n"), std::string::npos);
  mvLogClose();
  // The shared sandbox still holds a root inside this test's temporary folder, so it is destroyed
  // rather than left for later tests.
  mvSandboxDestroy();
  mvLogDestroy();
}

}  // namespace
