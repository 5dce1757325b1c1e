// The engine's byte string CMVStr and the string object IMVString that its
// interfaces hand across module borders. Neither locks anything.
#pragma once
#include <cstdint>
#include <memory>

constexpr uint32_t MV_NPOS = 0xFFFFFFFFu;

// Growable NUL-terminated byte string. The empty state has no buffer (Str()
// reads ""); otherwise capacity >= length + 1 and the capacity only grows, in
// steps of 32 bytes. A failed allocation is absorbed: Reserve answers 0 and
// leaves the buffer as it was; Assign then leaves the empty state, Append,
// Replace and ReplaceFill the old content.
class CMVStr {
 public:
  CMVStr() noexcept = default;
  explicit CMVStr(const char* text, uint32_t max = MV_NPOS);
  CMVStr(const CMVStr& other);
  CMVStr(CMVStr&& other) noexcept;
  CMVStr& operator=(const CMVStr& other);
  CMVStr& operator=(CMVStr&& other) noexcept;
  ~CMVStr();

  // Frees the buffer: back to the empty state.
  void Clear() noexcept;
  // Makes room for a length n (n + 1 bytes rounded up to 32); keep copies the
  // old text over. 1, or 0 when memory runs out (buffer unchanged).
  uint32_t Reserve(uint32_t n, bool keep);
  // Holds the first min(strlen(text), max) bytes of text; text may point into
  // this string's own buffer. Null or "" gives the empty state.
  void Assign(const char* text, uint32_t max = MV_NPOS);
  // Appends text (which may point into this string's own buffer).
  void Append(const char* text);
  // Replaces count bytes at pos with text; nothing when the range is not inside.
  void Replace(uint32_t pos, uint32_t count, const char* text);
  // Replaces count bytes at pos with n copies of c; nothing when out of range.
  void ReplaceFill(uint32_t pos, uint32_t count, uint32_t n, char c);

  // Index of the first occurrence of text at or after start; MV_NPOS when none.
  // At start == length only the empty text is found; beyond it nothing.
  uint32_t Find(const char* text, uint32_t start) const;
  // Index of the first occurrence of the one-byte text c (c = 0 is the empty text).
  uint32_t FindChar(char c, uint32_t start) const;
  // First index at or after start whose byte is c (c = 0 never matches).
  uint32_t FindOneOfChar(char c, uint32_t start) const;
  // First index at or after start whose byte is one of set.
  uint32_t FindOneOf(const char* set, uint32_t start) const;
  // Walking down from min(start, length - 1): first byte equal to c.
  uint32_t RFindChar(char c, uint32_t start) const;
  // Walking down from min(start, length - 1): first byte that is one of set.
  uint32_t RFindOneOf(const char* set, uint32_t start) const;
  // strncmp of the text from pos with text over at most count bytes, as -1/0/1.
  // At pos == length the stored part is ""; -1 when pos > length.
  int32_t CompareN(uint32_t pos, uint32_t count, const char* text) const;
  // 1 when the content equals text (null reads as "").
  uint32_t Equal(const char* text) const;
  // Up to count bytes from start (empty when start >= length).
  CMVStr Mid(uint32_t start, uint32_t count) const;
  // a followed by b (null reads as "").
  static CMVStr Concat(const char* a, const char* b);

  const char* Str() const noexcept { return data_ != nullptr ? data_ : ""; }
  uint32_t Length() const noexcept { return length_; }
  uint32_t Capacity() const noexcept { return capacity_; }
  bool Empty() const noexcept { return length_ == 0; }
  char CharAt(uint32_t index) const noexcept { return index < length_ ? data_[index] : 0; }

 private:
  // Puts text [src, src + n) at [pos, pos + count) building into a fresh block
  // when the result does not fit (src may lie in the own buffer).
  void Splice(uint32_t pos, uint32_t count, const char* src, uint32_t n, char fill, bool useFill);

  char* data_ = nullptr;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
};

// String object handed across the engine's interfaces. Results 1 or index,
// MV_NPOS when not found. The owner ends it with Release.
class IMVString {
 public:
  virtual char CharAt(uint32_t index) const = 0;
  virtual const char* Str() const = 0;
  virtual uint32_t Length() const = 0;
  virtual uint32_t Set(const char* text) = 0;
  virtual uint32_t SetN(const char* text, uint32_t max) = 0;
  virtual uint32_t Replace(uint32_t pos, uint32_t count, const char* text) = 0;
  virtual uint32_t FindChar(char c, uint32_t start) const = 0;
  virtual uint32_t FindStr(const char* text, uint32_t start) const = 0;
  virtual uint32_t FindOneOfChar(char c, uint32_t start) const = 0;
  virtual uint32_t FindOneOf(const char* set, uint32_t start) const = 0;
  virtual uint32_t RFindChar(char c, uint32_t start) const = 0;
  virtual uint32_t RFindOneOf(const char* set, uint32_t start) const = 0;
  // A new string object; the caller releases it. Null when memory runs out.
  virtual IMVString* Mid(uint32_t start, uint32_t count) const = 0;
  virtual int32_t CompareN(uint32_t pos, uint32_t count, const char* text) const = 0;
  virtual void Release() = 0;

 protected:
  virtual ~IMVString() = default;
};

// The IMVString implementation: one CMVStr.
class CMVString final : public IMVString {
 public:
  CMVString() = default;
  char CharAt(uint32_t index) const override { return str_.CharAt(index); }
  const char* Str() const override { return str_.Str(); }
  uint32_t Length() const override { return str_.Length(); }
  uint32_t Set(const char* text) override;
  uint32_t SetN(const char* text, uint32_t max) override;
  uint32_t Replace(uint32_t pos, uint32_t count, const char* text) override;
  uint32_t FindChar(char c, uint32_t start) const override { return str_.FindChar(c, start); }
  uint32_t FindStr(const char* text, uint32_t start) const override { return str_.Find(text, start); }
  uint32_t FindOneOfChar(char c, uint32_t start) const override { return str_.FindOneOfChar(c, start); }
  uint32_t FindOneOf(const char* set, uint32_t start) const override { return str_.FindOneOf(set, start); }
  uint32_t RFindChar(char c, uint32_t start) const override { return str_.RFindChar(c, start); }
  uint32_t RFindOneOf(const char* set, uint32_t start) const override { return str_.RFindOneOf(set, start); }
  IMVString* Mid(uint32_t start, uint32_t count) const override;
  int32_t CompareN(uint32_t pos, uint32_t count, const char* text) const override {
    return str_.CompareN(pos, count, text);
  }
  void Release() override;

  CMVStr& Buffer() { return str_; }

 private:
  ~CMVString() override = default;
  CMVStr str_;
};

// A new string object holding text (null gives ""); null when memory runs out.
IMVString* mvCreateString(const char* text);

// Deleter for owners that keep released-by-Release objects in a unique_ptr.
struct MVReleaser {
  template <class T>
  void operator()(T* p) const {
    if (p != nullptr) p->Release();
  }
};
using MVStringPtr = std::unique_ptr<IMVString, MVReleaser>;
