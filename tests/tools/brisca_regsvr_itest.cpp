// brisca-regsvr as a service's installer runs it: it tells the truth about where the store went.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace brisca {
namespace {

// Runs brisca-regsvr on this build's module with HOME as given and nothing else naming a
// store; stdout and stderr together. The exit status, or -1.
int Register(const std::string& home, std::string* out) {
  test::ChildProcess child({"/usr/bin/env", "-u", "BRISCA_REGISTRY", "-u", "XDG_CONFIG_HOME", "HOME=" + home, "/bin/sh",
                            "-c", "exec \"$0\" \"$1\" 2>&1", BRISCA_REGSVR_PATH, BRISCA_MODULE_PATH});
  child.ReadUntil([](const std::string&) { return false; }, 20000);
  *out = child.out();
  return child.Wait(20000);
}

TEST(BriscaRegsvr, FailsNamingTheStoreWhenTheHomeFolderIsMissing) {
  test::TempDir tmp;
  const std::string home = tmp / "nonexistent";
  std::string out;
  EXPECT_NE(Register(home, &out), 0) << out;
  EXPECT_NE(out.find(home + "/.config/brisca/registry"), std::string::npos) << out;
  EXPECT_EQ(out.find("succeeded"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(home));

  std::filesystem::create_directory(home);
  EXPECT_EQ(Register(home, &out), 0) << out;
  EXPECT_NE(test::ReadFile(home + "/.config/brisca/registry").find("InprocServer32"), std::string::npos);
}

}  // namespace
}  // namespace brisca
