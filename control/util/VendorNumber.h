// The process-wide vendor number sent as VendorId in device logins.
#pragma once
#include <string>

namespace brisca {

// A copy of the current text (empty after load).
std::u16string GetVendorNumber();
void SetVendorNumber(std::u16string value);

// Reads HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quarn\Windows" value "Number":
// key absent keeps the number; value absent, not REG_SZ or too long empties it.
void ReadVendorNumber();

inline constexpr const char16_t* kVendorNumberKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quarn\\Windows";
inline constexpr const char16_t* kVendorNumberValue = u"Number";

}  // namespace brisca
