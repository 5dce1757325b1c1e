/*
 * Runs the registry calls against a store that is a text file, and checks both what they return
 * and what the file then holds. Environment variables choose the store's place, so a test points
 * them at a temporary folder before its first call. The string and DWORD helpers do the writing;
 * reads go through the helpers, through opened key handles or straight to the file. The in-memory
 * test comes last, and nothing here switches the process back to a file after it.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/drives.h"
#include "platform/text.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace brisca {
namespace {

class RegistryFile : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Must follow dir_, whose path it uses; it is also destroyed first, while the folder still
  // exists. The folder sub is not made here, so the first write has to create it.
  test::ScopedEnv env_{"BRISCA_REGISTRY", dir_ / "sub/registry"};
};

TEST_F(RegistryFile, ValuesPersistInTheFileAndKeysIgnoreCase) {
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", "", "/opt/lib/a b.so"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", "ThreadingModel", "Apartment"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "Software\\T", "n", 0xDEADBEEF), ERROR_SUCCESS);
  // Texts that need escaping in the file.
  const std::string odd = "a=b\"c[d]e%f\\g\nh \xE4\xB8\xAD";
  // The value's name needs escaping as well: a quote, an equals sign and a bracket are part of the
  // file's own syntax, and a raw newline in the text would break the entry in two.
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, "K\\sub", "v\"=[", odd), ERROR_SUCCESS);

  EXPECT_EQ(RegStorePath(), dir_ / "sub/registry");
  const std::string file = test::ReadFile(dir_ / "sub/registry");
  // The heading keeps the case it was written in; only lookups ignore case, as the next read
  // shows.
  EXPECT_NE(file.find("[HKEY_CLASSES_ROOT\\CLSID\\{X}\\InprocServer32]"), std::string::npos);

  std::string v;
  ASSERT_EQ(RegGetString(HKEY_CLASSES_ROOT, "clsid\\{x}\\INPROCSERVER32", "threadingmodel", v), ERROR_SUCCESS);
  EXPECT_EQ(v, "Apartment");
  ASSERT_EQ(RegGetString(HKEY_CURRENT_USER, "K\\sub", "v\"=[", v), ERROR_SUCCESS);
  EXPECT_EQ(v, odd);

  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\T", 0, KEY_READ, &h), ERROR_SUCCESS);
  // size goes in as the room in the buffer and comes out as the length of the data.
  DWORD type = 0, d = 0, size = 4;
  EXPECT_EQ(RegQueryValueEx(h, u"n", &type, reinterpret_cast<BYTE*>(&d), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(d, 0xDEADBEEFu);
  BYTE small[2];
  size = sizeof small;
  // A DWORD does not fit in 2 bytes: the call fails but still reports the 4 bytes needed, so a
  // caller can retry with a larger buffer.
  EXPECT_EQ(RegQueryValueEx(h, u"n", &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(RegQueryValueEx(h, u"missing", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
  // The first close ended the handle, and a second one is reported as an error.
  EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryFile, DeleteTreeRemovesEverythingBelowAndKeepsRoots) {
  // Writing a value creates the keys on the way: these two calls make A, A\B, A\B\C and A\D.
  RegSetString(HKEY_CLASSES_ROOT, "A\\B\\C", "", "x");
  RegSetString(HKEY_CLASSES_ROOT, "A\\D", "", "y");
  EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, u"a\\b"), ERROR_SUCCESS);
  EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, "A\\B\\C"));
  EXPECT_TRUE(RegKeyExists(HKEY_CLASSES_ROOT, "A\\D"));
  EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, u"A\\B"), ERROR_FILE_NOT_FOUND);
  // An empty path means the root key itself, which may not be deleted.
  EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, u""), ERROR_ACCESS_DENIED);
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, u"Nope", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
}

TEST_F(RegistryFile, CorruptFileIsAnErrorNotAnEmptyStore) {
  std::filesystem::create_directories(dir_ / "sub");
  test::WriteFile(dir_ / "sub/registry", "[HKEY_CLASSES_ROOT\\A]\ngarbage\n");
  std::string v;
  EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, "A", "", v), ERROR_BADDB);
  // A write that took the unreadable file for an empty store would replace it and lose the user's
  // entries, so it has to fail and leave each byte as it was.
  EXPECT_EQ(RegSetString(HKEY_CLASSES_ROOT, "A", "", "x"), ERROR_BADDB);
  EXPECT_EQ(test::ReadFile(dir_ / "sub/registry"), "[HKEY_CLASSES_ROOT\\A]\ngarbage\n");
}

TEST_F(RegistryFile, EmptyTextValuesReadAndWriteBack) {
  // A text value stored with no bytes at all, as a hand-edited file may hold it.
  std::filesystem::create_directories(dir_ / "sub");
  // @ stands for the unnamed value and hex(1) for type 1, REG_SZ. There is not even a terminating
  // null, so code that strips one must cope with length 0.
  test::WriteFile(dir_ / "sub/registry", "[HKEY_LOCAL_MACHINE\\X]\n@=hex(1):\n");
  std::string v = "old";
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, "X", "", v), ERROR_SUCCESS);
  EXPECT_EQ(v, "");
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"X", 0, KEY_READ, &h), ERROR_SUCCESS);
  BYTE buf[4];
  DWORD type = 0, size = sizeof buf;
  EXPECT_EQ(RegQueryValueEx(h, u"", &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  RegCloseKey(h);
  // Writing the store dumps the empty value too.
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, "X", "n", "y"), ERROR_SUCCESS);
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, "X", "", v), ERROR_SUCCESS);
  EXPECT_EQ(v, "");
}

TEST_F(RegistryFile, ConcurrentWritersLoseNothing) {
  auto writer = [](int t) {
    // The names run from t1_0 to t1_49 and t2_0 to t2_49, so 2 x 50 = 100 different values land in
    // one key. A writer that saved an outdated copy of the store would drop the other's values and
    // lower the count.
    for (int i = 0; i < 50; ++i) RegSetDword(HKEY_CURRENT_USER, "W", "t" + std::to_string(t) + "_" + std::to_string(i), i);
  };
  std::thread a(writer, 1), b(writer, 2);
  a.join();
  b.join();
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"W", 0, KEY_READ, &h), ERROR_SUCCESS);
  DWORD subkeys = 0, values = 0;
  EXPECT_EQ(RegQueryInfoKey(h, &subkeys, &values), ERROR_SUCCESS);
  EXPECT_EQ(values, 100u);
  RegCloseKey(h);
}

TEST(RegistryPath, RelativeStorePathIsTakenFromTheWorkingFolder) {
  test::TempDir dir;
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    test::ScopedEnv env("BRISCA_REGISTRY", "sub/registry");
    EXPECT_EQ(RegStorePath(), dir / "sub/registry");
    EXPECT_EQ(RegSetString(HKEY_CLASSES_ROOT, "A", "", "x"), ERROR_SUCCESS);
  }
  std::filesystem::current_path(cwd);
  // Read by its full path after the working folder is back, which proves where the file went.
  EXPECT_NE(test::ReadFile(dir / "sub/registry").find("[HKEY_CLASSES_ROOT\\A]"), std::string::npos);
}

// Looks the home folder up by effective user id, so the expected paths do not depend on HOME.
std::string PasswordHome() { return ::getpwuid(::geteuid())->pw_dir; }

// A service started without HOME: the store and the drives live in the password
// database's home folder, never in a shared temporary folder.
TEST(RegistryHome, WithoutHomeThePasswordDatabaseNamesIt) {
  // Any of these could move one of the two paths below, so none may keep the value it has in the
  // tester's environment.
  test::ScopedEnv home("HOME"), xdgConfig("XDG_CONFIG_HOME"), xdgData("XDG_DATA_HOME"), store("BRISCA_REGISTRY"),
      drive("BRISCA_DRIVE_C");
  EXPECT_EQ(RegStorePath(), PasswordHome() + "/.config/brisca/registry");
  EXPECT_EQ(MapWindowsPath("c:\\player_dbg.cfg"), PasswordHome() + "/.local/share/brisca/c/player_dbg.cfg");
}

// Writing into a home folder that does not exist fails, names the store and creates nothing.
TEST(RegistryHome, MissingHomeIsNotCreated) {
  test::TempDir tmp;
  const std::string home = tmp / "nonexistent";
  test::ScopedEnv h("HOME", home), xdg("XDG_CONFIG_HOME"), store("BRISCA_REGISTRY");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RegSetString(HKEY_CLASSES_ROOT, "A", "", "x"), ERROR_CANTWRITE);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(home + "/.config/brisca/registry"), std::string::npos) << err;
  // Folders below an existing place are created on demand, as sub is in RegistryFile, but the home
  // folder itself must not be.
  EXPECT_FALSE(std::filesystem::exists(home));
}

// The system-wide store answers what the user's store does not hold, under the same rule.
TEST(RegistrySystemStore, ReadWhenTheUserStoreHasNoEntry) {
  test::TempDir tmp;
  test::ScopedEnv sys("BRISCA_SYSTEM_REGISTRY", tmp / "etc/registry");
  {
    // Makes the system store the user's store for this block, since a write goes only to the
    // latter.
    test::ScopedEnv store("BRISCA_REGISTRY", tmp / "etc/registry");
    ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, "Both", "", "system"), ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, "SystemOnly", "", "system"), ERROR_SUCCESS);
  }
  test::ScopedEnv store("BRISCA_REGISTRY", tmp / "user/registry");
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, "Both", "", "user"), ERROR_SUCCESS);
  std::string v;
  EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, "Both", "", v), ERROR_SUCCESS);
  EXPECT_EQ(v, "user");
  EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, "SystemOnly", "", v), ERROR_SUCCESS);
  EXPECT_EQ(v, "system");
  EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, "Neither", "", v), ERROR_FILE_NOT_FOUND);
  // Writes never go to the system store.
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, "New", "", "user"), ERROR_SUCCESS);
  EXPECT_EQ(test::ReadFile(tmp / "etc/registry").find("New"), std::string::npos);

  // Stands after the checks that need no root, so those run for every user.
  if (!test::CanPlantFiles()) GTEST_SKIP() << "planting files owned by nobody needs root";
  ASSERT_TRUE(test::GiveToNobody(tmp / "etc/registry"));
  // An untrusted system store gives an error rather than "not found". Both still reads well,
  // because the user's store answers before the system store matters.
  EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, "SystemOnly", "", v), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, "Both", "", v), ERROR_SUCCESS);
}

TEST(RegistryMemory, MemoryStoreLeavesNoFile) {
  test::TempDir dir;
  test::ScopedEnv env("BRISCA_REGISTRY", dir / "registry");
  RegUseMemoryStore();
  // The memory store wins although BRISCA_REGISTRY names a file.
  EXPECT_EQ(RegStorePath(), ":memory:");
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, "X", "v", "1"), ERROR_SUCCESS);
  std::string v;
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, "X", "v", v), ERROR_SUCCESS);
  EXPECT_EQ(v, "1");
  EXPECT_EQ(test::ReadFile(dir / "registry"), "");
}

}  // namespace
}  // namespace brisca
