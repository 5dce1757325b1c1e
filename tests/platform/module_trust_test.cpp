// A module is loaded only from a store and a path that no other user could have written.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/com/runtime.h"
#include "platform/registry.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace brisca {
namespace {

namespace fs = std::filesystem;

constexpr CLSID kClsid{0x5E2A61C0, 0x7D14, 0x4B9E, {0x9A, 0x11, 0x3C, 0x52, 0x0E, 0x7B, 0x44, 0x19}};

// One planted layout: a folder holding the module and one holding a store naming it.
struct Layout {
  std::string dir, module, store;
};

class ModuleTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::CanPlantFiles()) GTEST_SKIP() << "planting files owned by nobody needs root";
  }

  // A fresh folder with a copy of the module and a store naming it.
  Layout Make(const std::string& name) {
    // For the name "trusted" this gives the folder trusted, the module trusted/m.so and the store
    // trusted-store/registry below tmp_. The two folders are siblings, so one can be given away or
    // opened up without touching the other.
    Layout l{tmp_ / name, tmp_ / name + "/m.so", tmp_ / name + "-store/registry"};
    fs::create_directories(l.dir);
    fs::create_directories(l.dir + "-store");
    fs::permissions(l.dir, fs::perms(0755));
    fs::copy_file(BRISCA_PLANTED_MODULE, l.module);
    fs::permissions(l.module, fs::perms(0755));
    test::ScopedEnv store("BRISCA_REGISTRY", l.store);
    EXPECT_EQ(RegSetString(HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(kClsid) + "\\InprocServer32", "", l.module),
              ERROR_SUCCESS);
    return l;
  }

  // Creates the class as a host does; true when the module was loaded (it marked its file).
  bool Loads(const Layout& l, HRESULT expected) {
    const std::string mark = l.dir + ".mark";
    test::ScopedEnv markEnv("BRISCA_TEST_MODULE_MARK", mark);
    test::ScopedEnv store("BRISCA_REGISTRY", l.store);
    // Points at a file that is not there, so a system-wide store on the machine cannot answer for
    // the class.
    test::ScopedEnv noSystem("BRISCA_SYSTEM_REGISTRY", tmp_ / "no-system-store");
    IClassFactory* cf = nullptr;
    // No factory comes back even from a loaded module: its DllGetClassObject nulls the pointer and
    // returns CLASS_E_CLASSNOTAVAILABLE. A refusal shows as E_ACCESSDENIED instead.
    EXPECT_EQ(CoGetClassObject(kClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&cf)),
              expected);
    EXPECT_EQ(cf, nullptr);
    // The module's constructor writes the mark during loading, so it tells whether the module's
    // code ran, whatever HRESULT came back.
    return test::ReadFile(mark).find("EVIL MODULE LOADED") != std::string::npos;
  }

  test::TempDir tmp_;
};

TEST_F(ModuleTrust, PlantedModulesAndStoresAreNeverLoaded) {
  const auto chmod = [](const std::string& p, unsigned mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0); };
  const auto nobody = [](const std::string& p) { ASSERT_TRUE(test::GiveToNobody(p)); };
  // loads picks both the HRESULT and the mark to expect. The sticky folder, 01777, is allowed:
  // there only the owner of an entry, the owner of the folder or root can rename or remove it, so
  // others cannot swap the module.
  struct Case {
    const char* name;
    std::function<void(const Layout&)> plant;
    bool loads;
  } cases[] = {
      {"trusted", [](const Layout&) {}, true},
      // The module.
      {"module-of-nobody", [&](const Layout& l) { nobody(l.module); }, false},
      {"module-group-writable", [&](const Layout& l) { chmod(l.module, 0775); }, false},
      {"module-world-writable", [&](const Layout& l) { chmod(l.module, 0757); }, false},
      {"module-folder-of-nobody", [&](const Layout& l) { nobody(l.dir); }, false},
      {"module-folder-group-writable", [&](const Layout& l) { chmod(l.dir, 0775); }, false},
      {"module-symlink-to-nobodys",
       [&](const Layout& l) {
         // The store still names m.so, which becomes a link. Only the target belongs to nobody, so
         // judging the link and its folder alone would let the module in.
         fs::rename(l.module, l.dir + "/real.so");
         nobody(l.dir + "/real.so");
         fs::create_symlink(l.dir + "/real.so", l.module);
       },
       false},
      {"module-in-sticky-world-writable-folder", [&](const Layout& l) { chmod(l.dir, 01777); }, true},
      // The store that names it.
      {"store-of-nobody", [&](const Layout& l) { nobody(l.store); }, false},
      {"store-world-writable", [&](const Layout& l) { chmod(l.store, 0666); }, false},
      {"store-folder-of-nobody", [&](const Layout& l) { nobody(l.dir + "-store"); }, false},
      {"store-folder-group-writable", [&](const Layout& l) { chmod(l.dir + "-store", 0775); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new layout for each case, so no earlier change of owner or mode carries over.
    const Layout l = Make(c.name);
    c.plant(l);
    EXPECT_EQ(Loads(l, c.loads ? CLASS_E_CLASSNOTAVAILABLE : E_ACCESSDENIED), c.loads);
  }
}

TEST_F(ModuleTrust, ModulePathMustBeAbsolute) {
  const Layout l = Make("relative");
  test::ScopedEnv store("BRISCA_REGISTRY", l.store);
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(kClsid) + "\\InprocServer32", "", "./m.so"),
            ERROR_SUCCESS);
  const std::string cwd = fs::current_path();
  // From here ./m.so names the real module, with owner and mode as in the trusted case, so the
  // refusal comes from the path being relative.
  fs::current_path(l.dir);
  EXPECT_FALSE(Loads(l, E_ACCESSDENIED));
  // The working folder belongs to the whole process, so later tests would inherit it.
  fs::current_path(cwd);
}

}  // namespace
}  // namespace brisca
