/*
 * Checks the COM pieces of the platform layer: length-prefixed strings, GUID text, variant
 * conversion and the global interface table. The tests share no state of their own. The table test
 * watches ownership through a counting object, whose count shows which calls take a reference and
 * which give one back.
 */
#include <gtest/gtest.h>

#include "platform/com/bstr.h"
#include "platform/com/guid.h"
#include "platform/com/runtime.h"
#include "platform/com/variant.h"

namespace {

TEST(Bstr, LengthPrefixedAndNullIsEmpty) {
  BSTR b = SysAllocString(u"abc");
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 6u);
  EXPECT_EQ(b[3], 0);
  SysFreeString(b);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(brisca::BstrToUtf8(nullptr), "");
  // The length comes from the prefix, so a zero unit inside the string counts and doesn't end it.
  BSTR withNul = SysAllocStringLen(u"a\0b", 3);
  EXPECT_EQ(SysStringLen(withNul), 3u);
  SysFreeString(withNul);
  brisca::Bstr u("\xE4\xB8\xAD!");
  // Three UTF-8 bytes make one UTF-16 unit, so with the exclamation mark the length is 2.
  EXPECT_EQ(u.length(), 2u);
  EXPECT_EQ(u.utf8(), "\xE4\xB8\xAD!");
}

TEST(Guid, TextRoundTrip) {
  const GUID g{0xDFC358A9, 0x1A85, 0x4987, {0xA7, 0xCC, 0x27, 0xF8, 0xDE, 0x38, 0x4D, 0x06}};
  EXPECT_EQ(brisca::GuidToString(g), "{DFC358A9-1A85-4987-A7CC-27F8DE384D06}");
  EXPECT_EQ(brisca::GuidFromString("{dfc358a9-1a85-4987-a7cc-27f8de384d06}").value(), g);
  // In turn: empty, one digit short, no braces, a wrong separator, and a G that isn't a hex digit.
  for (const char* bad : {"", "{DFC358A9-1A85-4987-A7CC-27F8DE384D0}", "DFC358A9-1A85-4987-A7CC-27F8DE384D06",
                          "{DFC358A9x1A85-4987-A7CC-27F8DE384D06}", "{DFC358A9-1A85-4987-A7CC-27F8DE384DG6}"})
    EXPECT_FALSE(brisca::GuidFromString(bad).has_value()) << bad;
}

TEST(Variant, ChangeTypeTable) {
  struct Case {
    VARIANT in;
    VARTYPE to;
    HRESULT hr;
    LONGLONG want;
  };
  auto i4 = [](LONG x) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = x;
    return v;
  };
  // 65535 is the largest value VT_UI2 can hold; 65536 and -1 must be reported as overflow instead
  // of wrapping to 0 and 65535.
  Case cases[] = {
      {i4(65535), VT_UI2, S_OK, 65535},    {i4(65536), VT_UI2, DISP_E_OVERFLOW, 0}, {i4(-1), VT_UI2, DISP_E_OVERFLOW, 0},
      {i4(-5), VT_I4, S_OK, -5},           {i4(7), VT_I8, S_OK, 7},
  };
  for (auto& c : cases) {
    brisca::Variant out;
    EXPECT_EQ(VariantChangeType(&out, &c.in, 0, c.to), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(c.to == VT_UI2 ? out.uiVal : c.to == VT_I8 ? out.llVal : out.lVal, c.want);
    }
  }
  VARIANT s;
  VariantInit(&s);
  s.vt = VT_BSTR;
  s.bstrVal = brisca::BstrFromUtf8("123");
  brisca::Variant out;
  EXPECT_EQ(VariantChangeType(&out, &s, 0, VT_I4), S_OK);
  EXPECT_EQ(out.lVal, 123);
  // Frees the string and leaves s empty, which is why vt is set again before the next use.
  VariantClear(&s);
  s.vt = VT_BSTR;
  s.bstrVal = brisca::BstrFromUtf8("12x");
  EXPECT_EQ(VariantChangeType(&out, &s, 0, VT_I4), DISP_E_TYPEMISMATCH);
  VariantClear(&s);
  LONG x = 9;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_I4 | VT_BYREF;
  ref.plVal = &x;
  EXPECT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(brisca::BstrToUtf8(out.bstrVal), "9");
}

struct Counted : IUnknown {
  // Starts at 1 for the test's own reference. Release() never deletes, since the object lives on
  // the stack.
  int refs = 1;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

TEST(GlobalInterfaceTable, HoldsOneReferencePerCookie) {
  Counted obj;
  DWORD a = 0, b = 0;
  ASSERT_EQ(GitRegisterInterface(&obj, IID_IUnknown, &a), S_OK);
  ASSERT_EQ(GitRegisterInterface(&obj, IID_IUnknown, &b), S_OK);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(obj.refs, 3);
  IUnknown* got = nullptr;
  ASSERT_EQ(GitGetInterface(a, IID_IUnknown, reinterpret_cast<void**>(&got)), S_OK);
  EXPECT_EQ(got, &obj);
  // GitGetInterface added a reference for the caller; without this release the final count would
  // be 2.
  got->Release();
  EXPECT_EQ(GitGetInterface(a, IID_IDispatch, reinterpret_cast<void**>(&got)), E_NOINTERFACE);
  EXPECT_EQ(GitRevokeInterface(a), S_OK);
  EXPECT_EQ(GitRevokeInterface(a), E_INVALIDARG);
  EXPECT_EQ(GitGetInterface(a, IID_IUnknown, reinterpret_cast<void**>(&got)), E_INVALIDARG);
  EXPECT_EQ(GitRevokeInterface(b), S_OK);
  EXPECT_EQ(obj.refs, 1);
}

}  // namespace
