// BSTR: length-prefixed, NUL-terminated UTF-16 text; a null BSTR means "".
#pragma once
#include <string>
#include <string_view>

#include <brisca/wintypes.h>

using OLECHAR = char16_t;
using BSTR = OLECHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

BSTR SysAllocString(const OLECHAR* psz);
BSTR SysAllocStringLen(const OLECHAR* pch, UINT len);  // pch may be null: uninitialised text of len
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

namespace brisca {

// New BSTR from UTF-8 ("ANSI") text; null only when out of memory.
BSTR BstrFromUtf8(std::string_view text);
std::string BstrToUtf8(BSTR bstr);
std::u16string_view BstrView(BSTR bstr);

// Owns one BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::string_view utf8) : b_(BstrFromUtf8(utf8)) {}
  explicit Bstr(std::u16string_view text) : b_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  Bstr(const Bstr& o) : b_(o.b_ ? SysAllocStringLen(o.b_, SysStringLen(o.b_)) : nullptr) {}
  Bstr(Bstr&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  Bstr& operator=(Bstr o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~Bstr() { SysFreeString(b_); }
  static Bstr Attach(BSTR b) {
    Bstr r;
    r.b_ = b;
    return r;
  }
  BSTR Detach() {
    BSTR b = b_;
    b_ = nullptr;
    return b;
  }
  BSTR get() const { return b_; }
  UINT length() const { return SysStringLen(b_); }
  std::string utf8() const { return BstrToUtf8(b_); }
  std::u16string_view view() const { return BstrView(b_); }

 private:
  BSTR b_ = nullptr;
};

}  // namespace brisca
