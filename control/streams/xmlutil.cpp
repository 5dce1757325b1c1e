#include "control/streams/xmlutil.h"

#include <cctype>
#include <cstring>
#include <limits>

int32_t SplitString(std::string_view text, std::string_view delimiter, int32_t skipEmpty,
                    std::vector<std::string>& pieces) {
  pieces.clear();
  if (text.empty()) return 0;
  if (delimiter.empty()) {
    pieces.emplace_back(text);
    return 1;
  }
  size_t start = 0;
  for (size_t hit; (hit = text.find(delimiter, start)) != std::string_view::npos;
       start = hit + delimiter.size()) {
    if (hit > start || skipEmpty == 0) pieces.emplace_back(text.substr(start, hit - start));
  }
  pieces.emplace_back(text.substr(start));
  return static_cast<int32_t>(pieces.size());
}

namespace {

const TiXmlNode* ChildByValue(const TiXmlNode* node, const char* value) {
  for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
    if (std::strcmp(child->Value(), value) == 0) return child;
  }
  return nullptr;
}

// Upper bound of the element nesting the parser would reach, following its reading of tags,
// quoted attribute values, comments, CDATA and declarations; stops early past maxDepth.
int NestingDepth(const char* p, int maxDepth) {
  int depth = 0, deepest = 0;
  auto skipPast = [&p](const char* end) {
    const char* hit = std::strstr(p, end);
    p = hit ? hit + std::strlen(end) : p + std::strlen(p);
  };
  while (*p) {
    if (*p != '<') {
      ++p;
      continue;
    }
    if (std::strncmp(p, "<!--", 4) == 0) {
      p += 4;
      skipPast("-->");
    } else if (std::strncmp(p, "<![CDATA[", 9) == 0) {
      p += 9;
      skipPast("]]>");
    } else if (p[1] == '/') {
      if (depth > 0) --depth;
      p += 2;
      skipPast(">");
    } else {
      // The parser's own test: any byte from 127 up counts as a letter. Only element tags
      // honour quotes; declarations and unknown tags end at the first '>' here, which can only
      // count more elements than the parser sees.
      const unsigned char next = static_cast<unsigned char>(p[1]);
      const bool element = next >= 127 || std::isalpha(next) || next == '_';
      ++p;
      char quote = 0;
      const char* last = nullptr;
      for (; *p; ++p) {
        if (quote) {
          if (*p == quote) quote = 0;
        } else if (element && (*p == '"' || *p == '\'')) {
          quote = *p;
        } else if (*p == '>') {
          break;
        }
        last = p;
      }
      if (element && !(last && *last == '/' && *p == '>')) {
        if (++depth > deepest) deepest = depth;
        if (deepest > maxDepth) return deepest;
      }
      if (*p) ++p;
    }
  }
  return deepest;
}

template <typename T>
T ReadDecimal(const char* text) {
  if (!text) return 0;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // Accumulate towards the sign so that the most negative value is reachable.
  T value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
    const int digit = *text - '0';
    if (negative) {
      if (value < (std::numeric_limits<T>::min() + digit) / 10) return std::numeric_limits<T>::min();
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::numeric_limits<T>::max();
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace

const TiXmlNode* GetElementByPath(const TiXmlNode* node, const char* path) {
  if (!node || !path) return nullptr;
  std::vector<std::string> pieces;
  if (SplitString(path, "/", 1, pieces) <= 1) return ChildByValue(node, path);
  for (const std::string& piece : pieces) {
    node = ChildByValue(node, piece.c_str());
    if (!node) return nullptr;
  }
  return node;
}

std::string XmlEscapeAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

bool ParseVnlXml(TiXmlDocument& doc, const char* text) {
  if (!text || NestingDepth(text, kVnlXmlMaxDepth) > kVnlXmlMaxDepth) return false;
  // Byte-wise parsing: the parser's UTF-8 mode steps over the terminator when a
  // multi-byte sequence is cut short at the end of the text.
  doc.Parse(text, nullptr, TIXML_ENCODING_LEGACY);
  return !doc.Error();
}

int32_t VnlAtoi(const char* text) { return ReadDecimal<int32_t>(text); }
int64_t VnlAtoi64(const char* text) { return ReadDecimal<int64_t>(text); }
