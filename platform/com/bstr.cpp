/*
 * Keeps each string in one malloc block: a 32-bit byte count, the text, then a terminating zero.
 * Callers hold a pointer to the text, so measuring and freeing step back over the count to reach
 * the block's start.
 */
#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>

#include "platform/text.h"

namespace {
// Caps the stored byte count at 0x7FFFFFFE, well inside the 32-bit prefix.
constexpr UINT kMaxChars = 0x3FFFFFFF;
uint32_t* Header(BSTR b) { return reinterpret_cast<uint32_t*>(b) - 1; }
}  // namespace

BSTR SysAllocStringLen(const OLECHAR* pch, UINT len) {
  if (len > kMaxChars) return nullptr;
  auto* block = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) + (size_t(len) + 1) * sizeof(OLECHAR)));
  if (!block) return nullptr;
  block[0] = len * sizeof(OLECHAR);
  auto* text = reinterpret_cast<OLECHAR*>(block + 1);
  if (pch) std::memcpy(text, pch, size_t(len) * sizeof(OLECHAR));
  text[len] = 0;
  return text;
}

// Copies up to the first zero; text with zeros inside it needs SysAllocStringLen.
BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  UINT n = 0;
  while (psz[n]) ++n;
  return SysAllocStringLen(psz, n);
}

void SysFreeString(BSTR bstr) {
  if (bstr) std::free(Header(bstr));
}

UINT SysStringByteLen(BSTR bstr) { return bstr ? *Header(bstr) : 0; }
// Derived from the prefix, not by scanning, so zeros inside the text are counted.
UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

namespace brisca {

BSTR BstrFromUtf8(std::string_view text) {
  const std::u16string w = Utf8ToUtf16(text);
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

std::u16string_view BstrView(BSTR bstr) { return bstr ? std::u16string_view(bstr, SysStringLen(bstr)) : std::u16string_view(); }

std::string BstrToUtf8(BSTR bstr) { return Utf16ToUtf8(BstrView(bstr)); }

}  // namespace brisca
