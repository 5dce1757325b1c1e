#include "control/util/VendorNumber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "control/util/Registry.h"
#include "platform/text.h"

namespace {

using brisca::GetVendorNumber;
using brisca::ReadVendorNumber;
using brisca::SetVendorNumber;

const std::string kKey = brisca::Utf16ToUtf8(brisca::kVendorNumberKey);

TEST(VendorNumber, RegistryStates) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::u16string before, after;
  } cases[] = {
      {"key absent keeps the number", [] {}, u"keep", u"keep"},
      {"key absent, empty after load", [] {}, u"", u""},
      {"value absent empties it", [] { brisca::RegSetString(HKEY_LOCAL_MACHINE, kKey, "Other", "x"); }, u"old", u""},
      {"value read", [] { brisca::RegSetString(HKEY_LOCAL_MACHINE, kKey, "Number", "V-1234"); }, u"old", u"V-1234"},
      {"not REG_SZ empties it", [] { brisca::RegSetDword(HKEY_LOCAL_MACHINE, kKey, "Number", 42); }, u"old", u""},
      {"99 characters fit", [] { brisca::RegSetString(HKEY_LOCAL_MACHINE, kKey, "Number", std::string(99, 'n')); },
       u"old", std::u16string(99, u'n')},
      {"longer than 200 bytes empties it",
       [] { brisca::RegSetString(HKEY_LOCAL_MACHINE, kKey, "Number", std::string(100, 'n')); }, u"old", u""},
  };
  for (const auto& c : cases) {
    brisca::RegUseMemoryStore();
    c.setup();
    SetVendorNumber(c.before);
    ReadVendorNumber();
    EXPECT_EQ(GetVendorNumber(), c.after) << c.what;
  }
}

TEST(VendorNumber, UnterminatedValueIsTerminatedByTheReader) {
  brisca::RegUseMemoryStore();
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, brisca::kVendorNumberKey, &h), ERROR_SUCCESS);
  const char16_t raw[3] = {u'A', u'B', u'C'};  // no terminating NUL
  ASSERT_EQ(RegSetValueEx(h, u"Number", REG_SZ, reinterpret_cast<const BYTE*>(raw), sizeof raw), ERROR_SUCCESS);
  RegCloseKey(h);
  CRegistry reg(HKEY_LOCAL_MACHINE);
  ASSERT_EQ(reg.Open(HKEY_LOCAL_MACHINE, brisca::kVendorNumberKey), 1);
  std::u16string text = u"prev";
  EXPECT_EQ(reg.QueryString(u"Number", text), 1);
  EXPECT_EQ(text, u"ABC");
  EXPECT_EQ(reg.ValueType(), REG_SZ);
  EXPECT_EQ(reg.ValueSize(), 6u);
  EXPECT_EQ(reg.QueryString(u"Missing", text), 0);
  EXPECT_EQ(text, u"ABC");
  EXPECT_EQ(reg.LastError(), ERROR_FILE_NOT_FOUND);
}

// Readers see either whole text, never a torn one.
TEST(VendorNumber, ReplacedWholeUnderConcurrentReads) {
  const std::u16string a(64, u'a'), b(80, u'b');
  SetVendorNumber(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) SetVendorNumber(i % 2 ? a : b);
    stop = true;
  });
  while (!stop) {
    const std::u16string v = GetVendorNumber();
    ASSERT_TRUE(v == a || v == b);
  }
  writer.join();
}

}  // namespace
