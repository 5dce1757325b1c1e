// Reader and editor of OML documents held in an IMVString:
//   (name)[class]{content}   content = text, or further elements
// Paths name elements by their names joined with '.', e.g. SANDBOX.Home; a path
// starting with a line feed takes its second byte as the separator. An empty
// segment takes the element at the current position whatever its name, so
// "A.B." names the first child of A.B and "" the document's first element.
// The six brackets and '&' are escaped inside names, classes and texts as
// &A..&F and &G.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "p2p/transport/mv_string.h"

// Results 1 success, 0 failure. A null text, path or value makes any operation
// fail; documents are left unchanged by failed edits.
class IMVOMLParser {
 public:
  // Escapes s in place.
  virtual uint32_t Encode(IMVString* s) = 0;
  // Unescapes s in place, stopping at the first '&' that begins no code.
  virtual uint32_t Decode(IMVString* s) = 0;
  // Replace the name, class or text content of the element at path.
  virtual uint32_t SetName(IMVString* text, const char* path, const char* name) = 0;
  virtual uint32_t SetClass(IMVString* text, const char* path, const char* cls) = 0;
  virtual uint32_t SetContent(IMVString* text, const char* path, const char* content) = 0;
  // New string "(name)[cls]{content}" of the escaped values; caller releases it.
  virtual IMVString* NewEle(const char* name, const char* cls, const char* content) = 0;
  // New string with up to count elements starting skip elements after the one
  // at path (with the text between them); null when none could be taken.
  virtual IMVString* GetEle(const IMVString* text, const char* path, uint32_t count, uint32_t skip) = 0;
  // Inserts a new element pos elements after the one at path; a path ending
  // with the separator inserts among (or as the only child of) that element.
  virtual uint32_t InsertEle(IMVString* text, const char* path, uint32_t pos, const char* name,
                             const char* cls, const char* content) = 0;
  // Removes up to count elements starting skip elements after the one at path.
  virtual void DeleteEle(IMVString* text, const char* path, uint32_t count, uint32_t skip) = 0;
  // Unescaped name, class or text content of the element at path: a pointer
  // into this parser's buffer for that getter, valid until the same getter runs
  // again; "" for an empty part, null when not found or malformed.
  virtual const char* GetName(const IMVString* text, const char* path) = 0;
  virtual const char* GetClass(const IMVString* text, const char* path) = 0;
  virtual const char* GetContent(const IMVString* text, const char* path) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~IMVOMLParser() = default;
};

// The parser: no document of its own, three result buffers for the getters.
class CMVOMLParser final : public IMVOMLParser {
 public:
  CMVOMLParser() = default;
  uint32_t Encode(IMVString* s) override;
  uint32_t Decode(IMVString* s) override;
  uint32_t SetName(IMVString* text, const char* path, const char* name) override;
  uint32_t SetClass(IMVString* text, const char* path, const char* cls) override;
  uint32_t SetContent(IMVString* text, const char* path, const char* content) override;
  IMVString* NewEle(const char* name, const char* cls, const char* content) override;
  IMVString* GetEle(const IMVString* text, const char* path, uint32_t count, uint32_t skip) override;
  uint32_t InsertEle(IMVString* text, const char* path, uint32_t pos, const char* name, const char* cls,
                     const char* content) override;
  void DeleteEle(IMVString* text, const char* path, uint32_t count, uint32_t skip) override;
  const char* GetName(const IMVString* text, const char* path) override;
  const char* GetClass(const IMVString* text, const char* path) override;
  const char* GetContent(const IMVString* text, const char* path) override;
  void Release() override;

  // Escaped / unescaped copies of a text (the algorithms of Encode and Decode).
  static std::string Escape(std::string_view s);
  static std::string Unescape(std::string_view s);
  // End of the element that starts at p (one past it), or 0 when malformed.
  static uint32_t ElemEnd(std::string_view doc, uint32_t p);
  // Text between the first `open` (not inside the content) and the bracket
  // after it when that bracket is `close`; "" otherwise. Still escaped.
  static std::string_view ElemPart(std::string_view elem, char open, char close);
  // Start of the element at path, or MV_NPOS when not found.
  static uint32_t FindPath(std::string_view doc, std::string_view path);

 private:
  enum class Part { kName, kClass, kContent };
  ~CMVOMLParser() override = default;
  uint32_t SetPart(IMVString* text, const char* path, const char* value, Part part, const char* what);
  const char* GetPart(const IMVString* text, const char* path, Part part, const char* what);

  CMVStr name_;
  CMVStr class_;
  CMVStr content_;
};

// A new parser; null when memory runs out. The owner ends it with Release.
IMVOMLParser* mvCreateOMLParser();

using MVOMLParserPtr = std::unique_ptr<IMVOMLParser, MVReleaser>;
