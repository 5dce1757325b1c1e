/*
 * Holds one source text and a mask of the encodings available so far, and makes the others when
 * they are asked for. Set drops the old state and records the source; Get answers from a held
 * pointer or converts, with UTF-16 as the step between the two byte forms. Converted texts live in
 * the object's own strings, so a pointer from Get lasts only until the next Set, Clear or
 * destruction. Get writes to this state and no lock guards it.
 */
#include "p2p/transport/mv_multistr.h"

#include <new>

#include "platform/text.h"

namespace {
constexpr char kEmpty[] = "";
constexpr char16_t kEmpty16[] = u"";
}  // namespace

CMVMultiStr::CMVMultiStr(const void* text, uint32_t encoding, bool copy) {
  if (text != nullptr && encoding != 0) Set(text, encoding, copy);
}

uint32_t CMVMultiStr::Set(const void* text, uint32_t encoding, bool copy) {
  // An unknown encoding returns before Clear, so the earlier text stays; a null text is rejected
  // after it and leaves the holder empty.
  if (encoding < MV_ENC_UTF8 || encoding > MV_ENC_UTF16) return 0;
  Clear();
  if (text == nullptr) return 0;
  try {
    switch (encoding) {
      case MV_ENC_UTF8:
        if (copy) m_own8 = static_cast<const char*>(text);
        m_utf8 = copy ? m_own8.c_str() : static_cast<const char*>(text);
        break;
      case MV_ENC_ANSI:
        if (copy) m_ownAnsi = static_cast<const char*>(text);
        m_ansi = copy ? m_ownAnsi.c_str() : static_cast<const char*>(text);
        break;
      default:
        if (copy) m_own16 = static_cast<const char16_t*>(text);
        m_utf16 = copy ? m_own16.c_str() : static_cast<const char16_t*>(text);
        break;
    }
  } catch (const std::bad_alloc&) {
    Clear();
    return 0;
  }
  m_owned = copy ? 1 : 0;
  m_encoding = encoding;
  // The encoding number is the bit number: a UTF-8 source gives 2, and a later GetAnsi adds 8 for
  // UTF-16 and then 4, ending at 14.
  m_present = 1u << encoding;
  return 1;
}

const void* CMVMultiStr::Get(uint32_t encoding) {
  const bool wide = encoding == MV_ENC_UTF16;
  const void* empty = wide ? static_cast<const void*>(kEmpty16) : static_cast<const void*>(kEmpty);
  if (encoding < MV_ENC_UTF8 || encoding > MV_ENC_UTF16 || m_encoding == 0) return empty;
  if (m_present & (1u << encoding)) {
    if (wide) return m_utf16;
    return encoding == MV_ENC_UTF8 ? static_cast<const void*>(m_utf8) : static_cast<const void*>(m_ansi);
  }
  try {
    if (!(m_present & (1u << MV_ENC_UTF16))) {
      const char* from = m_encoding == MV_ENC_ANSI ? m_ansi : m_utf8;  // the ANSI code page is UTF-8
      std::u16string converted = brisca::Utf8ToUtf16(from);
      // The conversion ends in a local before any member changes, and the bit is set last, so
      // after a failed allocation the next Get tries again.
      m_own16 = std::move(converted);
      m_utf16 = m_own16.c_str();
      m_present |= 1u << MV_ENC_UTF16;
    }
    if (wide) return m_utf16;
    if (!(m_present & (1u << encoding))) {
      std::string converted = brisca::Utf16ToUtf8(m_utf16);
      std::string& own = encoding == MV_ENC_UTF8 ? m_own8 : m_ownAnsi;
      own = std::move(converted);
      (encoding == MV_ENC_UTF8 ? m_utf8 : m_ansi) = own.c_str();
      m_present |= 1u << encoding;
    }
    return encoding == MV_ENC_UTF8 ? static_cast<const void*>(m_utf8) : static_cast<const void*>(m_ansi);
  } catch (const std::bad_alloc&) {
    return empty;
  }
}

void CMVMultiStr::Clear() {
  m_own16.clear();
  m_own16.shrink_to_fit();
  m_ownAnsi.clear();
  m_ownAnsi.shrink_to_fit();
  m_own8.clear();
  m_own8.shrink_to_fit();
  m_utf16 = nullptr;
  m_ansi = nullptr;
  m_utf8 = nullptr;
  m_owned = 0;
  m_encoding = 0;
  m_present = 0;
}
