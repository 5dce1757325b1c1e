// Text conversion. The "ANSI code page" is UTF-8 on this platform.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace brisca {

// Invalid input is replaced with U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

// GB2312 (EUC-CN) bytes to UTF-8; nullopt when the bytes are not valid GB2312.
std::optional<std::string> Gb2312ToUtf8(std::string_view gb);

}  // namespace brisca
