/*
 * Keeps a zero-terminated string in a single malloc block and wraps it in heap objects for
 * interface callers. Append, Replace and ReplaceFill all go through Splice, while Assign builds a
 * fresh block. Without a block, data_ is null and length and capacity are zero; with one,
 * capacity_ exceeds length_ by at least the terminator. A failed allocation empties the string in
 * Assign but leaves it unchanged in Splice and Reserve.
 */
#include "p2p/transport/mv_string.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>

namespace {

// Longest length whose rounded capacity still fits in a u32.
constexpr uint32_t kMaxLength = 0xFFFFFFFFu - 64;

// Rounds up to a multiple of 32: 32 stays 32 and 33 becomes 64. The sum cannot wrap, as callers
// keep lengths within kMaxLength.
uint32_t RoundCapacity(uint32_t need) { return (need + 31u) & ~31u; }

char* AllocBlock(uint32_t capacity) { return static_cast<char*>(std::malloc(capacity)); }

bool PointsInto(const char* p, const char* block, uint32_t size) {
  if (block == nullptr || p == nullptr) return false;
  // std::less orders unrelated pointers consistently, which the built-in operator does not
  // promise.
  std::less<const char*> lt;
  return !lt(p, block) && lt(p, block + size);
}

size_t BoundedLength(const char* text, uint32_t max) { return strnlen(text, max); }

}  // namespace

CMVStr::CMVStr(const char* text, uint32_t max) { Assign(text, max); }

CMVStr::CMVStr(const CMVStr& other) { Assign(other.Str(), other.length_); }

CMVStr::CMVStr(CMVStr&& other) noexcept
    : data_(other.data_), length_(other.length_), capacity_(other.capacity_) {
  // The source must give up the block, or both destructors would free it.
  other.data_ = nullptr;
  other.length_ = other.capacity_ = 0;
}

CMVStr& CMVStr::operator=(const CMVStr& other) {
  if (this != &other) Assign(other.Str(), other.length_);
  return *this;
}

CMVStr& CMVStr::operator=(CMVStr&& other) noexcept {
  if (this != &other) {
    Clear();
    data_ = other.data_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.length_ = other.capacity_ = 0;
  }
  return *this;
}

CMVStr::~CMVStr() { Clear(); }

void CMVStr::Clear() noexcept {
  std::free(data_);
  data_ = nullptr;
  length_ = capacity_ = 0;
}

// Makes room for n characters plus the terminator. Without keep the text is dropped only if a new
// block is needed; a block that is already large enough is left as it is.
uint32_t CMVStr::Reserve(uint32_t n, bool keep) {
  if (n > kMaxLength) return 0;
  if (n + 1 <= capacity_) return 1;
  const uint32_t cap = RoundCapacity(n + 1);
  char* block = AllocBlock(cap);
  if (block == nullptr) return 0;
  if (keep && data_ != nullptr) {
    std::memcpy(block, data_, length_ + 1);
  } else {
    block[0] = 0;
    length_ = 0;
  }
  std::free(data_);
  data_ = block;
  capacity_ = cap;
  return 1;
}

// Reads at most max bytes, so text needs no terminator within that range. Null or empty text
// releases the block.
void CMVStr::Assign(const char* text, uint32_t max) {
  const size_t n = text != nullptr ? BoundedLength(text, max) : 0;
  if (n == 0 || n > kMaxLength) {
    Clear();
    return;
  }
  // The new block is built before the old one goes: text may lie inside it.
  const uint32_t cap = RoundCapacity(static_cast<uint32_t>(n) + 1);
  char* block = AllocBlock(cap);
  if (block != nullptr) {
    std::memcpy(block, text, n);
    block[n] = 0;
  }
  Clear();
  if (block == nullptr) return;
  data_ = block;
  length_ = static_cast<uint32_t>(n);
  capacity_ = cap;
}

void CMVStr::Append(const char* text) {
  if (text == nullptr || text[0] == 0) return;
  const size_t n = std::strlen(text);
  if (n > kMaxLength) return;
  Splice(length_, 0, text, static_cast<uint32_t>(n), 0, false);
}

void CMVStr::Replace(uint32_t pos, uint32_t count, const char* text) {
  // The range is refused, not clipped: at length 5, position 3 and count 3 exceed the 2 characters
  // left, so nothing changes. Subtracting also avoids a wrap in pos + count.
  if (pos > length_ || count > length_ - pos) return;
  const size_t n = text != nullptr ? std::strlen(text) : 0;
  if (n > kMaxLength) return;
  Splice(pos, count, text, static_cast<uint32_t>(n), 0, false);
}

void CMVStr::ReplaceFill(uint32_t pos, uint32_t count, uint32_t n, char c) {
  if (pos > length_ || count > length_ - pos) return;
  Splice(pos, count, nullptr, n, c, true);
}

// Replaces count characters at pos with n bytes from src or n copies of fill. Callers have checked
// the range, so the subtractions cannot go below zero. With length 10, pos 4, count 2 and n 5, the
// new length is 13 and the tail is 4.
void CMVStr::Splice(uint32_t pos, uint32_t count, const char* src, uint32_t n, char fill, bool useFill) {
  const uint64_t total = uint64_t{length_} - count + n;
  if (total > kMaxLength) return;
  const uint32_t len = static_cast<uint32_t>(total);
  const uint32_t tail = length_ - pos - count;
  // Moving the tail in place could overwrite a source inside this buffer before it is copied, so
  // that case takes a new block.
  const bool alias = !useFill && PointsInto(src, data_, capacity_);
  if (len + 1 <= capacity_ && !alias) {
    // The extra byte carries the terminator along. In the example above, bytes 6 to 10 move to 9
    // to 13, an overlap that needs memmove.
    std::memmove(data_ + pos + n, data_ + pos + count, tail + 1);
    if (useFill) {
      std::memset(data_ + pos, fill, n);
    } else if (n > 0) {
      std::memcpy(data_ + pos, src, n);
    }
    length_ = len;
    return;
  }
  if (len == 0) return;  // only reachable without a buffer: stays empty
  const uint32_t need = RoundCapacity(len + 1);
  // An aliased edit can get here although the old block is large enough; the capacity then does
  // not shrink.
  const uint32_t cap = need > capacity_ ? need : capacity_;
  char* block = AllocBlock(cap);
  if (block == nullptr) return;
  if (pos > 0) std::memcpy(block, data_, pos);
  if (useFill) {
    std::memset(block + pos, fill, n);
  } else if (n > 0) {
    std::memcpy(block + pos, src, n);
  }
  if (tail > 0) std::memcpy(block + pos + n, data_ + pos + count, tail);
  block[len] = 0;
  // Freed only after the copies, since src may lie in the old block.
  std::free(data_);
  data_ = block;
  length_ = len;
  capacity_ = cap;
}

// A start equal to the length is allowed, and an empty text is found at start itself.
uint32_t CMVStr::Find(const char* text, uint32_t start) const {
  if (text == nullptr || start > length_) return MV_NPOS;
  const size_t at = std::string_view(Str(), length_).find(text, start);
  return at == std::string_view::npos ? MV_NPOS : static_cast<uint32_t>(at);
}

// A zero character becomes an empty search text, so it yields start where FindOneOfChar yields
// MV_NPOS.
uint32_t CMVStr::FindChar(char c, uint32_t start) const {
  const char text[2] = {c, 0};
  return Find(text, start);
}

uint32_t CMVStr::FindOneOfChar(char c, uint32_t start) const {
  if (c == 0 || start >= length_) return MV_NPOS;
  const void* at = std::memchr(data_ + start, c, length_ - start);
  return at == nullptr ? MV_NPOS : static_cast<uint32_t>(static_cast<const char*>(at) - data_);
}

uint32_t CMVStr::FindOneOf(const char* set, uint32_t start) const {
  if (set == nullptr || start >= length_) return MV_NPOS;
  const size_t at = std::string_view(Str(), length_).find_first_of(set, start);
  return at == std::string_view::npos ? MV_NPOS : static_cast<uint32_t>(at);
}

uint32_t CMVStr::RFindChar(char c, uint32_t start) const {
  if (length_ == 0 || c == 0) return MV_NPOS;
  // A start past the end is clamped to the last character. The index is unsigned, so the loop must
  // leave at 0 before the decrement wraps.
  for (uint32_t i = start < length_ ? start : length_ - 1;; --i) {
    if (data_[i] == c) return i;
    if (i == 0) break;
  }
  return MV_NPOS;
}

uint32_t CMVStr::RFindOneOf(const char* set, uint32_t start) const {
  if (length_ == 0 || set == nullptr) return MV_NPOS;
  const size_t setLen = std::strlen(set);
  for (uint32_t i = start < length_ ? start : length_ - 1;; --i) {
    // setLen leaves out the set's terminator, so a zero byte in the text does not match, as it
    // would with strchr.
    if (std::memchr(set, data_[i], setLen) != nullptr) return i;
    if (i == 0) break;
  }
  return MV_NPOS;
}

int32_t CMVStr::CompareN(uint32_t pos, uint32_t count, const char* text) const {
  if (text == nullptr) text = "";
  if (pos > length_) return -1;
  // At the end only an empty text is equal. Returning here also keeps a null data_ away from
  // strncmp.
  if (pos == length_) return text[0] == 0 ? 0 : -1;
  const int r = std::strncmp(data_ + pos, text, count);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

uint32_t CMVStr::Equal(const char* text) const {
  if (text == nullptr) text = "";
  return std::strlen(text) == length_ && std::memcmp(Str(), text, length_) == 0 ? 1 : 0;
}

CMVStr CMVStr::Mid(uint32_t start, uint32_t count) const {
  CMVStr out;
  if (start >= length_) return out;
  const uint32_t left = length_ - start;
  // The count is clipped to what is left: length 5, start 3 and count 10 give 2 characters.
  out.Assign(data_ + start, count < left ? count : left);
  return out;
}

CMVStr CMVStr::Concat(const char* a, const char* b) {
  CMVStr out(a);
  out.Append(b);
  return out;
}

uint32_t CMVString::Set(const char* text) {
  str_.Assign(text);
  return 1;
}

uint32_t CMVString::SetN(const char* text, uint32_t max) {
  str_.Assign(text, max);
  return 1;
}

uint32_t CMVString::Replace(uint32_t pos, uint32_t count, const char* text) {
  str_.Replace(pos, count, text);
  return 1;
}

IMVString* CMVString::Mid(uint32_t start, uint32_t count) const {
  auto* out = new (std::nothrow) CMVString();
  if (out == nullptr) return nullptr;
  out->str_ = str_.Mid(start, count);
  const uint32_t want = start >= str_.Length() ? 0 : std::min(count, str_.Length() - start);
  // Assign returns no status, so a failed allocation shows only as a length other than the clipped
  // count.
  if (out->str_.Length() != want) {
    out->Release();
    return nullptr;
  }
  return out;
}

// Objects handed across the interfaces end themselves.
void CMVString::Release() { delete this; }

// Null text gives an empty object. A copy whose length differs from the source is released and
// null returned; otherwise the caller ends the object through Release.
IMVString* mvCreateString(const char* text) {
  auto* out = new (std::nothrow) CMVString();
  if (out == nullptr) return nullptr;
  if (text != nullptr) {
    out->Buffer().Assign(text);
    if (out->Buffer().Length() != std::strlen(text)) {
      out->Release();
      return nullptr;
    }
  }
  return out;
}
