// A text held in one encoding and converted to the others on demand: UTF-8,
// the ANSI code page (UTF-8 on this platform) and UTF-16. Every engine path is
// UTF-8 text and passes through here on its way to the system.
#pragma once
#include <cstdint>
#include <string>

constexpr uint32_t MV_ENC_UTF8 = 1;
constexpr uint32_t MV_ENC_ANSI = 2;
constexpr uint32_t MV_ENC_UTF16 = 3;

class CMVMultiStr {
 public:
  CMVMultiStr() = default;
  // text is a char* for UTF-8 and ANSI, a char16_t* for UTF-16.
  CMVMultiStr(const void* text, uint32_t encoding, bool copy);
  CMVMultiStr(const CMVMultiStr&) = delete;
  CMVMultiStr& operator=(const CMVMultiStr&) = delete;
  ~CMVMultiStr() { Clear(); }

  // Takes text as the source, copied or borrowed. 0 for an unknown encoding
  // or a null text (the holder is then empty).
  uint32_t Set(const void* text, uint32_t encoding, bool copy);
  // The text in that encoding (a char* or a char16_t*), converted now when not
  // held yet; an empty text when that fails or nothing is held.
  const void* Get(uint32_t encoding);
  const char* GetUtf8() { return static_cast<const char*>(Get(MV_ENC_UTF8)); }
  const char* GetAnsi() { return static_cast<const char*>(Get(MV_ENC_ANSI)); }
  const char16_t* GetUtf16() { return static_cast<const char16_t*>(Get(MV_ENC_UTF16)); }
  // Frees what is owned; a borrowed source is left alone.
  void Clear();

  uint32_t Encoding() const { return m_encoding; }
  uint32_t Present() const { return m_present; }

 private:
  uint32_t m_owned = 0;
  uint32_t m_encoding = 0;
  uint32_t m_present = 0;
  const char16_t* m_utf16 = nullptr;  // the source when borrowed, else into m_own16
  const char* m_ansi = nullptr;
  const char* m_utf8 = nullptr;
  std::u16string m_own16;
  std::string m_ownAnsi;
  std::string m_own8;
};
