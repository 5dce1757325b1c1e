// The module as a host sees it: registered in the store, loaded by CoCreateInstance.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "control/include/brisca/BriscaCtrl_i.h"
#include "platform/com/runtime.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/window.h"
#include "tests/support/log_capture.h"

#ifndef BRISCA_MODULE_PATH
#error "BRISCA_MODULE_PATH must name libbrisca.so"
#endif

namespace {

using brisca::ComPtr;

// Loads the library by hand and calls its exports through dlsym pointers, while the tests reach
// the class through the COM runtime, so both routes meet in one loaded module.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The memory store has to be chosen before any test calls reg_, so that registration writes
    // there. UnregisteredClassIsNotFound also needs it to hold no key for the class.
    brisca::RegUseMemoryStore();
    // RTLD_NOW resolves the symbols at load time, so a missing one fails here with its dlerror
    // text and not at some later call. RTLD_LOCAL keeps them out of global lookup, hence the dlsym
    // calls on the handle.
    module_ = dlopen(BRISCA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    reg_ = reinterpret_cast<DllRegisterServerFn>(dlsym(module_, "DllRegisterServer"));
    unreg_ = reinterpret_cast<DllUnregisterServerFn>(dlsym(module_, "DllUnregisterServer"));
    canUnload_ = reinterpret_cast<DllCanUnloadNowFn>(dlsym(module_, "DllCanUnloadNow"));
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can call the three
    // pointers without checking them.
    ASSERT_TRUE(reg_ && unreg_ && canUnload_);
  }
  // The module stays loaded, as CoCreateInstance keeps it: libraries it pulls in keep their
  // start-up allocations until the process ends.

  void* module_ = nullptr;
  DllRegisterServerFn reg_ = nullptr;
  DllUnregisterServerFn unreg_ = nullptr;
  // Answers S_FALSE while a control lives or a server lock is held, and S_OK otherwise; a live
  // class factory does not count.
  DllCanUnloadNowFn canUnload_ = nullptr;
};

TEST_F(ModuleTest, RegisterTwiceIsOneKeySetAndUnregisterKeepsRoots) {
  ASSERT_EQ(reg_(), S_OK);
  const std::string once = brisca::RegDump();
  ASSERT_EQ(reg_(), S_OK);
  EXPECT_EQ(brisca::RegDump(), once);

  const std::string cls = "CLSID\\" + brisca::GuidToString(CLSID_BriscaCtrl);
  std::string v;
  struct Expect {
    std::string key, name, value;
  } values[] = {
      {"AppID\\" + brisca::GuidToString(APPID_Brisca), "", "Brisca"},
      {"AppID\\Brisca.DLL", "AppID", brisca::GuidToString(APPID_Brisca)},
      {"Brisca.BriscaCtrl.1", "", "BriscaCtrl Class"},
      {"Brisca.BriscaCtrl.1\\CLSID", "", brisca::GuidToString(CLSID_BriscaCtrl)},
      {"Brisca.BriscaCtrl\\CurVer", "", "Brisca.BriscaCtrl.1"},
      {cls, "", "BriscaCtrl Class"},
      {cls, "AppID", brisca::GuidToString(APPID_Brisca)},
      {cls + "\\ProgID", "", "Brisca.BriscaCtrl.1"},
      {cls + "\\VersionIndependentProgID", "", "Brisca.BriscaCtrl"},
      {cls + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {cls + "\\MiscStatus", "", "0"},
      {cls + "\\MiscStatus\\1", "", "132497"},
      {cls + "\\TypeLib", "", brisca::GuidToString(LIBID_BriscaLib)},
      {cls + "\\Version", "", "1.0"},
  };
  for (const auto& e : values) {
    ASSERT_EQ(brisca::RegGetString(HKEY_CLASSES_ROOT, e.key, e.name, v), ERROR_SUCCESS) << e.key << " " << e.name;
    EXPECT_EQ(v, e.value) << e.key;
  }
  ASSERT_EQ(brisca::RegGetString(HKEY_CLASSES_ROOT, cls + "\\InprocServer32", "", v), ERROR_SUCCESS);
  EXPECT_NE(v.find("libbrisca.so"), std::string::npos);
  const std::string module = v;
  ASSERT_EQ(brisca::RegGetString(HKEY_CLASSES_ROOT, cls + "\\ToolboxBitmap32", "", v), ERROR_SUCCESS);
  EXPECT_EQ(v, module + ", 102");
  EXPECT_TRUE(brisca::RegKeyExists(HKEY_CLASSES_ROOT, cls + "\\Programmable"));
  EXPECT_TRUE(brisca::RegKeyExists(HKEY_CLASSES_ROOT, cls + "\\Control"));

  ASSERT_EQ(unreg_(), S_OK);
  for (const char* gone : {"Brisca.BriscaCtrl.1", "Brisca.BriscaCtrl", "AppID\\Brisca.DLL"})
    EXPECT_FALSE(brisca::RegKeyExists(HKEY_CLASSES_ROOT, gone)) << gone;
  EXPECT_FALSE(brisca::RegKeyExists(HKEY_CLASSES_ROOT, cls));
  EXPECT_FALSE(brisca::RegKeyExists(HKEY_CLASSES_ROOT, "AppID\\" + brisca::GuidToString(APPID_Brisca)));
  EXPECT_TRUE(brisca::RegKeyExists(HKEY_CLASSES_ROOT, "CLSID"));
  EXPECT_TRUE(brisca::RegKeyExists(HKEY_CLASSES_ROOT, "AppID"));
}

// Leaves out reg_ on purpose: the module is loaded in the process, yet without its registry keys
// the class cannot be found.
TEST_F(ModuleTest, UnregisteredClassIsNotFound) {
  ComPtr<IBriscaCtrl> c;
  EXPECT_EQ(CoCreateInstance(CLSID_BriscaCtrl, nullptr, CLSCTX_INPROC_SERVER, IID_IBriscaCtrl, c.put_void()),
            REGDB_E_CLASSNOTREG);
}

TEST_F(ModuleTest, HostCreatesCallsAndReleases) {
  // Has to be in place before the control is released, because the last check of the test looks
  // for a line written during that release.
  brisca::test::LogCapture log;
  ASSERT_EQ(reg_(), S_OK);
  {
    // The inner block sets the control's lifetime: its release at the closing brace is what the
    // three checks after the block depend on.
    ComPtr<IBriscaCtrl> c;
    ASSERT_EQ(CoCreateInstance(CLSID_BriscaCtrl, nullptr, CLSCTX_INPROC_SERVER, IID_IBriscaCtrl, c.put_void()), S_OK);
    // canUnload_ comes from the fixture's own handle. S_FALSE here shows that CoCreateInstance
    // made the object in that same loaded copy, as the count is shared.
    EXPECT_EQ(canUnload_(), S_FALSE);
    EXPECT_NE(FindWindow(nullptr, u"VARNEL_RTSP_CLIENT"), nullptr);

    // Starts at 5 so that the 0 below proves the call wrote its result.
    LONG r = 5;
    EXPECT_EQ(c->SetTCS(nullptr, 1, &r), S_OK);
    EXPECT_EQ(r, 0);

    // Every method name answers its DISPID, in any case.
    const std::pair<const char16_t*, DISPID> names[] = {
        {u"Add", 1},  {u"Delete", 2}, {u"AddEx", 3}, {u"SetTCS", 4}, {u"AddRemote", 5}, {u"StopAll", 6},
        {u"StopStreams", 7}, {u"RegisterReader", 10}, {u"UnregisterReader", 11}, {u"ReadOneVideoFrame", 12},
        {u"ReadOneAudioFrame", 13}, {u"AddEx2", 14}, {u"WritePTZString", 15}, {u"SetAudioOn", 16},
        {u"settcs", 4}};
    for (const auto& [name, id] : names) {
      // GetIDsOfNames takes pointers to writable strings, so each literal is copied first and p
      // points into the copy.
      std::u16string n = name;
      LPOLESTR p = n.data();
      DISPID got = 0;
      EXPECT_EQ(c->GetIDsOfNames(IID_NULL, &p, 1, LOCALE_USER_DEFAULT, &got), S_OK);
      EXPECT_EQ(got, id);
    }
    std::u16string bad = u"Frobnicate";
    LPOLESTR pb = bad.data();
    DISPID got = 0;
    EXPECT_EQ(c->GetIDsOfNames(IID_NULL, &pb, 1, 0, &got), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(got, DISPID_UNKNOWN);

    // SetTCS through Invoke: arguments in reverse order, result in pVarResult.
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[1].vt = VT_BSTR;
    args[1].bstrVal = brisca::BstrFromUtf8("server");
    args[0].vt = VT_I4;  // converted to unsigned short
    args[0].lVal = 8000;
    // Two arguments, none of them named. The array runs from last to first, so the string is
    // args[1] and the port args[0].
    DISPPARAMS dp{args, nullptr, 2, 0};
    brisca::Variant result;
    EXPECT_EQ(c->Invoke(DISPID_BRISCA_SETTCS, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 0);
    // The array stays as it was and just the count drops to 1, so the refusal comes from the
    // number of arguments and not from their types.
    dp.cArgs = 1;
    EXPECT_EQ(c->Invoke(DISPID_BRISCA_SETTCS, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    // An unsigned short ends at 65535, so 70000 must be refused and not cut to 4464.
    args[0].lVal = 70000;  // out of range for the port
    dp.cArgs = 2;
    // Starts at 99 so that the 0 below is known to be written by Invoke. It is the index into the
    // reversed array, where the port is args[0].
    UINT argErr = 99;
    EXPECT_EQ(c->Invoke(DISPID_BRISCA_SETTCS, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, &argErr),
              DISP_E_OVERFLOW);
    EXPECT_EQ(argErr, 0u);
    // Frees the BSTR that this VARIANT owns; args[0] holds a plain integer and needs no clearing.
    VariantClear(&args[1]);

    // WritePTZString through Invoke gives -1 with no P2P stream.
    VARIANT w[2];
    VariantInit(&w[0]);
    VariantInit(&w[1]);
    w[1].vt = VT_I4;
    w[1].lVal = 3;
    w[0].vt = VT_BSTR;
    w[0].bstrVal = brisca::BstrFromUtf8("x");
    DISPPARAMS dw{w, nullptr, 2, 0};
    EXPECT_EQ(c->Invoke(DISPID_BRISCA_WRITEPTZSTRING, IID_NULL, 0, DISPATCH_METHOD, &dw, &result, nullptr, nullptr), S_OK);
    // The failure travels in the method's result while Invoke itself gives S_OK, so a caller has
    // to look at both.
    EXPECT_EQ(result.lVal, -1);
    VariantClear(&w[0]);
    // w[0] is VT_EMPTY by now, which does not matter: 99 is no method's id, and that is the error
    // expected.
    EXPECT_EQ(c->Invoke(99, IID_NULL, 0, DISPATCH_METHOD, &dw, &result, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  }
  EXPECT_EQ(canUnload_(), S_OK);
  EXPECT_EQ(FindWindow(nullptr, u"VARNEL_RTSP_CLIENT"), nullptr);
  EXPECT_TRUE(log.Contains("FinalRelease(): before DebugRelease"));
}

TEST_F(ModuleTest, LockServerKeepsTheModule) {
  ASSERT_EQ(reg_(), S_OK);
  ComPtr<IClassFactory> cf;
  ASSERT_EQ(CoGetClassObject(CLSID_BriscaCtrl, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, cf.put_void()), S_OK);
  // cf is alive here and the module still reports that it can unload, so a host that wants to keep
  // it must call LockServer.
  EXPECT_EQ(canUnload_(), S_OK);
  EXPECT_EQ(cf->LockServer(1), S_OK);
  EXPECT_EQ(canUnload_(), S_FALSE);
  // Each lock needs its unlock. The module stays loaded after the test, so a lock left over would
  // keep canUnload_ at S_FALSE for later tests in the process.
  EXPECT_EQ(cf->LockServer(0), S_OK);
  EXPECT_EQ(canUnload_(), S_OK);
  ComPtr<IUnknown> unk;
  // Any non-null outer object asks for aggregation; the factory itself serves as one here.
  EXPECT_EQ(cf->CreateInstance(reinterpret_cast<IUnknown*>(cf.get()), IID_IUnknown, unk.put_void()),
            CLASS_E_NOAGGREGATION);
}

}  // namespace
