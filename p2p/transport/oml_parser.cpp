/*
 * Finds and edits elements by scanning the brackets of the text anew on each call; no tree is
 * built. FindPath turns a path into an offset, ElemEnd measures the element there, and ElemPart or
 * RawContent cut out its pieces, still escaped. An edit joins the untouched text on both sides
 * with the new or rebuilt element and writes the whole document back through Store. The views used
 * on the way point at the document's own characters, so the new text must be complete in a
 * separate std::string before Store runs.
 */
#include "p2p/transport/oml_parser.h"

#include <cstring>
#include <new>
#include <vector>

#include "p2p/transport/mv_trace.h"

namespace {

constexpr std::string_view kBrackets = "()[]{}";

// Escape codes: the character and the letter after '&'.
constexpr char kPlain[] = "&()[]{}";
// Paired with kPlain by index: '(' and 'A' are both at 1, '&' and 'G' both at 0. The two arrays
// must keep the same order and length.
constexpr char kCode[] = "GABCDEF";

size_t NextBracket(std::string_view s, size_t from) { return s.find_first_of(kBrackets, from); }

struct ParsedPath {
  char separator = '.';
  std::vector<std::string_view> segments;
};

// Yields at least one segment: "A.B." gives A, B and an empty one, and "" gives a single empty
// one. The segments are views into path, which must outlive them.
ParsedPath ParsePath(std::string_view path) {
  ParsedPath out;
  std::string_view proper = path;
  if (!path.empty() && path[0] == '\n') {
    // A lone line feed leaves the separator 0, which turns splitting off and yields one empty
    // segment.
    out.separator = path.size() >= 2 ? path[1] : 0;
    proper = path.size() >= 2 ? path.substr(2) : std::string_view();
  }
  for (;;) {
    const size_t at = out.separator != 0 ? proper.find(out.separator) : std::string_view::npos;
    if (at == std::string_view::npos) {
      out.segments.push_back(proper);
      break;
    }
    out.segments.push_back(proper.substr(0, at));
    proper.remove_prefix(at + 1);
  }
  return out;
}

// Whether the element's name part, unescaped, equals segment.
bool NameIs(std::string_view elem, std::string_view segment) {
  // An element whose first bracket is not '(' has no name, so no non-empty segment can match it.
  const size_t open = NextBracket(elem, 0);
  if (open == std::string_view::npos || elem[open] != '(') return false;
  const size_t close = NextBracket(elem, open + 1);
  if (close == std::string_view::npos || elem[close] != ')') return false;
  const std::string_view name = elem.substr(open + 1, close - open - 1);
  // Segments are compared as plain text, so paths are written unescaped. A name without '&' is
  // compared directly, which saves the copy.
  if (name.find('&') == std::string_view::npos) return name == segment;
  return CMVOMLParser::Unescape(name) == segment;
}

// The element's content as it stands (children included), still escaped.
std::string_view RawContent(std::string_view elem) {
  // Runs from the first '{' to the closing brace at the very end, so nested elements stay in. For
  // "(A)[]{x}" the size is 8 and open is 5, which leaves 8 - 5 - 2 = 1 character.
  const size_t open = elem.find('{');
  if (open == std::string_view::npos || elem.size() < 2 || elem.back() != '}' || open >= elem.size() - 1) {
    return {};
  }
  return elem.substr(open + 1, elem.size() - open - 2);
}

// The parts must be escaped already, since they are copied as they are. All three pairs of
// brackets are written even around empty parts; they are the 6 extra bytes reserved.
std::string BuildElement(std::string_view name, std::string_view cls, std::string_view content) {
  std::string out;
  out.reserve(name.size() + cls.size() + content.size() + 6);
  out += '(';
  out += name;
  out += ")[";
  out += cls;
  out += "]{";
  out += content;
  out += '}';
  return out;
}

std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out += a;
  out += b;
  out += c;
  return out;
}

IMVString* NewString(std::string_view s) {
  auto* out = static_cast<CMVString*>(mvCreateString(nullptr));
  if (out == nullptr) return nullptr;
  out->Buffer().Assign(s.data(), static_cast<uint32_t>(s.size()));
  // The copy is judged by its length; a string that came out different is released here, as the
  // caller gets only null.
  if (out->Length() != s.size()) {
    out->Release();
    return nullptr;
  }
  return out;
}

// Replaces the document; 0 when the new text could not be stored.
uint32_t Store(IMVString* text, const std::string& doc) {
  // Set may replace the characters that views from View point at, so those views must not be used
  // after this call. Success is judged by the length alone.
  text->Set(doc.c_str());
  return text->Length() == doc.size() ? 1 : 0;
}

std::string_view View(const IMVString* text) { return std::string_view(text->Str(), text->Length()); }

// Steps over up to n elements from at; stops early at a malformed one.
// Returns the position reached and how many were stepped over.
uint32_t StepOver(std::string_view doc, uint32_t at, uint32_t n, uint32_t* stepped) {
  uint32_t k = 0;
  for (; k < n; ++k) {
    // Behind the last child the next bracket is the parent's '}', for which ElemEnd returns 0.
    // Stepping therefore stays inside the enclosing content, however large n is.
    const uint32_t end = CMVOMLParser::ElemEnd(doc, at);
    if (end == 0) break;
    at = end;
  }
  if (stepped != nullptr) *stepped = k;
  return at;
}

}  // namespace

// Must be applied once per value: '(' becomes "&A", and escaping that again gives "&GA".
std::string CMVOMLParser::Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // strchr also finds the terminating NUL of kPlain, so a zero byte has to be kept out of the
    // search.
    const char* hit = c != 0 ? std::strchr(kPlain, c) : nullptr;
    if (hit != nullptr) {
      out += '&';
      out += kCode[hit - kPlain];
    } else {
      out += c;
    }
  }
  return out;
}

std::string CMVOMLParser::Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    // A '&' at the very end or before a zero byte counts as an unknown code. "&Ax" gives "(x",
    // while "a&Zb&A" comes back unchanged, because the rest is copied from the first unknown code
    // on.
    const char* hit = i + 1 < s.size() && s[i + 1] != 0 ? std::strchr(kCode, s[i + 1]) : nullptr;
    if (hit == nullptr) {
      out.append(s.substr(i));  // an unknown code ends the unescaping
      break;
    }
    out += kPlain[hit - kCode];
    ++i;
  }
  return out;
}

// Walks from bracket to bracket and judges each by the one before it. depth counts the open
// contents that hold elements: it rises when an opening bracket follows '{' and falls when '}'
// follows another bracket than '{'. A '}' right after '{' closes a text and leaves depth alone. In
// "(A)[]{(B)[]{x}}" the second '(' raises depth to 1, the brace after x changes nothing, and the
// last brace brings depth back to 0, so the result is 15.
uint32_t CMVOMLParser::ElemEnd(std::string_view doc, uint32_t p) {
  char prev = 0;
  uint32_t depth = 0;
  size_t last = 0;
  for (size_t i = NextBracket(doc, p); i != std::string_view::npos; i = NextBracket(doc, i + 1)) {
    const char c = doc[i];
    const auto here = static_cast<uint32_t>(i);
    switch (c) {
      case ')':
        if (prev != '(') return 0;
        break;
      case ']':
        if (prev != '[') return 0;
        break;
      case '}':
        if (prev == 0 || prev == '(' || prev == '[') return 0;
        if (prev == '{') {
          if (depth == 0) return here + 1;  // a text content closes
        } else {
          // The brace is left unconsumed: in "(A){(B)}" the element at 4 ends at 7, where the '}'
          // stands.
          if (depth == 0) return here;  // the brace of the enclosing element
          if (--depth == 0) return here + 1;
        }
        break;
      case '(':
        if (prev == '(' || prev == '[') return 0;
        if (prev == '{') {
          ++depth;
        } else if (prev != 0 && depth == 0) {
          // Class and content may be missing, so a bracket that cannot continue this element
          // starts another: "(A)(B)" measured from 0 gives 3.
          return here;  // the next element begins
        }
        break;
      case '[':
        if (prev == '[') return 0;
        if (prev == '{') {
          ++depth;
        } else if ((prev == ']' || prev == '}') && depth == 0) {
          return here;
        }
        break;
      default:  // '{'
        if (prev == '{') {
          ++depth;
        } else if (prev == '}' && depth == 0) {
          return here;
        }
        break;
    }
    prev = c;
    last = i;
  }
  // At the end of the document an element may stop after its name or class, as "(A)[c]" does at 6.
  // If the last bracket was a '{', its content was not closed and the result is 0.
  return prev == ')' || prev == ']' ? static_cast<uint32_t>(last + 1) : 0;
}

std::string_view CMVOMLParser::ElemPart(std::string_view elem, char open, char close) {
  const size_t at = elem.find(open);
  if (at == std::string_view::npos) return {};
  const size_t content = elem.find('{');
  // A bracket behind the '{' belongs to a child: the class of "(A){(B)[c]}" is empty, not c. When
  // open is '{' itself both positions are equal and the search goes on.
  if (content != std::string_view::npos && at > content) return {};
  const size_t next = NextBracket(elem, at + 1);
  // For '{' this yields text contents only. With children inside, the next bracket is an opening
  // one and the result is empty.
  if (next == std::string_view::npos || elem[next] != close) return {};
  return elem.substr(at + 1, next - at - 1);
}

// Looks for each named segment among the siblings from pos on, then moves pos to the first bracket
// inside the match. The first sibling with the right name is the one followed; there is no return
// to a later namesake when a deeper segment is missing. For "A.B" in "(X)[]{}(A)[]{(B)[]{1}}" pos
// goes from 0 to 7 to 13.
uint32_t CMVOMLParser::FindPath(std::string_view doc, std::string_view path) {
  const ParsedPath parsed = ParsePath(path);
  uint32_t pos = 0;
  for (size_t k = 0; k < parsed.segments.size(); ++k) {
    const std::string_view segment = parsed.segments[k];
    const uint32_t start = pos;
    uint32_t end = 0;
    if (!segment.empty()) {
      for (;;) {
        end = ElemEnd(doc, pos);
        if (end == 0) return MV_NPOS;
        if (NameIs(doc.substr(pos, end - pos), segment)) break;
        pos = end;
      }
    }
    const uint32_t found = segment.empty() ? start : pos;
    // An empty last segment is returned without measuring, so "" gives 0 even in an empty
    // document. InsertEle relies on this to add a first element; callers that need an existing one
    // must check with ElemEnd.
    if (k + 1 == parsed.segments.size()) return found;
    // end is still 0 here only after an empty segment, which took its element unmeasured.
    if (end == 0) {
      end = ElemEnd(doc, found);
      if (end == 0) return MV_NPOS;
    }
    // Descend to the first child.
    const size_t open = doc.find('{', found);
    // The search runs to the end of the document, so for an element without content it may hit the
    // '{' of a later one.
    if (open == std::string_view::npos || open >= end) return MV_NPOS;
    const size_t child = NextBracket(doc, open + 1);
    // end - 1 is the element's own closing brace. Reaching it first means that the content is
    // empty or plain text, with no child to enter.
    if (child == std::string_view::npos || child == 0 || child >= end - 1) return MV_NPOS;
    pos = static_cast<uint32_t>(child);
  }
  return MV_NPOS;
}

uint32_t CMVOMLParser::Encode(IMVString* s) {
  if (s == nullptr) return 0;
  try {
    return Store(s, Escape(View(s)));
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

uint32_t CMVOMLParser::Decode(IMVString* s) {
  if (s == nullptr) return 0;
  try {
    return Store(s, Unescape(View(s)));
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Only the new value is escaped; the other two parts are copied in their escaped form, as a second
// pass would change them. The element comes back with all its brackets: class c set on "(A)" gives
// "(A)[c]{}". New content replaces any children.
uint32_t CMVOMLParser::SetPart(IMVString* text, const char* path, const char* value, Part part, const char* what) {
  if (text == nullptr || path == nullptr || value == nullptr) return 0;
  const std::string_view doc = View(text);
  try {
    const uint32_t start = FindPath(doc, path);
    if (start == MV_NPOS) return 0;
    const uint32_t end = ElemEnd(doc, start);
    if (end == 0) return 0;
    const std::string_view elem = doc.substr(start, end - start);
    const std::string escaped = Escape(value);
    // An element's children are kept when its name or class changes.
    const std::string rebuilt =
        BuildElement(part == Part::kName ? std::string_view(escaped) : ElemPart(elem, '(', ')'),
                     part == Part::kClass ? std::string_view(escaped) : ElemPart(elem, '[', ']'),
                     part == Part::kContent ? std::string_view(escaped) : RawContent(elem));
    if (Store(text, Join(doc.substr(0, start), rebuilt, doc.substr(end))) == 1) return 1;
  } catch (const std::bad_alloc&) {
  }
  mvDebugTrace("%s", what);
  return 0;
}

uint32_t CMVOMLParser::SetName(IMVString* text, const char* path, const char* name) {
  return SetPart(text, path, name, Part::kName, "CMVOMLParser::SetName exception");
}

uint32_t CMVOMLParser::SetClass(IMVString* text, const char* path, const char* cls) {
  return SetPart(text, path, cls, Part::kClass, "CMVOMLParser::SetClass exception");
}

uint32_t CMVOMLParser::SetContent(IMVString* text, const char* path, const char* content) {
  return SetPart(text, path, content, Part::kContent, "CMVOMLParser::SetConntent exception");
}

IMVString* CMVOMLParser::NewEle(const char* name, const char* cls, const char* content) {
  if (name == nullptr || cls == nullptr || content == nullptr) return nullptr;
  try {
    if (IMVString* out = NewString(BuildElement(Escape(name), Escape(cls), Escape(content)))) return out;
  } catch (const std::bad_alloc&) {
  }
  mvDebugTrace("CMVOMLParser::NewEle exception");
  return nullptr;
}

IMVString* CMVOMLParser::GetEle(const IMVString* text, const char* path, uint32_t count, uint32_t skip) {
  if (text == nullptr || path == nullptr) return nullptr;
  const std::string_view doc = View(text);
  try {
    const uint32_t start = FindPath(doc, path);
    if (start == MV_NPOS) return nullptr;
    uint32_t stepped = 0;
    const uint32_t first = StepOver(doc, start, skip, &stepped);
    // The skip must succeed in full, while count may run short. In "(A)(B)(C)" with path "", skip
    // 1 and count 5, first is 3 and last is 9, which gives "(B)(C)".
    if (stepped < skip) return nullptr;
    const uint32_t last = StepOver(doc, first, count, &stepped);
    if (stepped == 0) return nullptr;
    if (IMVString* out = NewString(doc.substr(first, last - first))) return out;
  } catch (const std::bad_alloc&) {
  }
  mvDebugTrace("CMVOMLParser::GetEle exception");
  return nullptr;
}

uint32_t CMVOMLParser::InsertEle(IMVString* text, const char* path, uint32_t pos, const char* name, const char* cls,
                                 const char* content) {
  if (text == nullptr || path == nullptr || name == nullptr || cls == nullptr || content == nullptr) return 0;
  const std::string_view doc = View(text);
  try {
    const std::string element = BuildElement(Escape(name), Escape(cls), Escape(content));
    std::string out;
    const uint32_t start = FindPath(doc, path);
    if (start != MV_NPOS) {
      // The number of steps made is not asked for, so a pos beyond the last sibling inserts right
      // after it.
      const uint32_t at = StepOver(doc, start, pos, nullptr);
      out = Join(doc.substr(0, at), element, doc.substr(at));
    } else {
      // Only child of an element that has none: the parent is named by the
      // path without its final separator.
      const std::string_view full(path);
      const ParsedPath parsed = ParsePath(full);
      // Only a path that ends with the separator may go on; for a missing element such as "A.B"
      // nothing is inserted.
      if (parsed.segments.size() < 2 || !parsed.segments.back().empty()) return 0;
      const uint32_t ps = FindPath(doc, full.substr(0, full.size() - 1));
      if (ps == MV_NPOS) return 0;
      const uint32_t pe = ElemEnd(doc, ps);
      if (pe == 0) return 0;
      const std::string_view parent = doc.substr(ps, pe - ps);
      // The new element becomes the parent's whole content, so a text there is not kept: inserting
      // B at "A." turns "(A)[]{x}" into "(A)[]{(B)[]{}}".
      out = Join(doc.substr(0, ps), BuildElement(ElemPart(parent, '(', ')'), ElemPart(parent, '[', ']'), element),
                 doc.substr(pe));
    }
    if (Store(text, out) == 1) return 1;
  } catch (const std::bad_alloc&) {
  }
  mvDebugTrace("CMVOMLParser::InsertEle exception");
  return 0;
}

void CMVOMLParser::DeleteEle(IMVString* text, const char* path, uint32_t count, uint32_t skip) {
  if (text == nullptr || path == nullptr || count == 0) return;
  const std::string_view doc = View(text);
  try {
    const uint32_t start = FindPath(doc, path);
    if (start == MV_NPOS) return;
    uint32_t stepped = 0;
    const uint32_t first = StepOver(doc, start, skip, &stepped);
    if (stepped < skip) return;
    const uint32_t last = StepOver(doc, first, count, &stepped);
    if (stepped == 0) return;
    // Text between the removed elements goes with them. Removing 1 after skipping 1 turns
    // "(A)(B)(C)" into "(A)(C)".
    if (Store(text, Join(doc.substr(0, first), {}, doc.substr(last))) == 1) return;
  } catch (const std::bad_alloc&) {
  }
  mvDebugTrace("CMVOMLParser::DeleteEle exception");
}

const char* CMVOMLParser::GetPart(const IMVString* text, const char* path, Part part, const char* what) {
  if (text == nullptr || path == nullptr) return nullptr;
  const std::string_view doc = View(text);
  // Each part has its own buffer, so results of GetName, GetClass and GetContent can be held side
  // by side. The buffer is written only once the element is found, so a failed lookup leaves the
  // earlier result in place.
  CMVStr& result = part == Part::kName ? name_ : (part == Part::kClass ? class_ : content_);
  try {
    const uint32_t start = FindPath(doc, path);
    if (start == MV_NPOS) return nullptr;
    const uint32_t end = ElemEnd(doc, start);
    if (end == 0) return nullptr;
    const std::string_view elem = doc.substr(start, end - start);
    const std::string value = Unescape(part == Part::kName    ? ElemPart(elem, '(', ')')
                                       : part == Part::kClass ? ElemPart(elem, '[', ']')
                                                              : ElemPart(elem, '{', '}'));
    result.Assign(value.c_str());
    if (result.Length() == value.size()) return result.Str();
  } catch (const std::bad_alloc&) {
  }
  mvDebugTrace("%s", what);
  return nullptr;
}

const char* CMVOMLParser::GetName(const IMVString* text, const char* path) {
  return GetPart(text, path, Part::kName, "CMVOMLParser::GetName exception");
}

const char* CMVOMLParser::GetClass(const IMVString* text, const char* path) {
  return GetPart(text, path, Part::kClass, "CMVOMLParser::GetClass exception");
}

const char* CMVOMLParser::GetContent(const IMVString* text, const char* path) {
  return GetPart(text, path, Part::kContent, "CMVOMLParser::GetContent exception");
}

// Ends the getters' buffers too, so pointers they returned must not be used afterwards.
void CMVOMLParser::Release() { delete this; }

IMVOMLParser* mvCreateOMLParser() { return new (std::nothrow) CMVOMLParser(); }
