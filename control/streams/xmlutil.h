// XML helpers of the vendor messages: path lookup, text splitting, escaping, bounded parsing.
#pragma once
#include <tinyxml.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Clears pieces and cuts text at every delimiter from left to right. Empty pieces are kept
// only when skipEmpty is 0; the rest after the last delimiter is always kept. An empty text
// gives 0 pieces, an empty delimiter the whole text. Gives the number of pieces.
int32_t SplitString(std::string_view text, std::string_view delimiter, int32_t skipEmpty,
                    std::vector<std::string>& pieces);

// Walks "A/B/C" down from node, taking the first child whose value is each piece in turn; a
// path of one piece names a child of node by its whole text. Null when a piece is not found.
const TiXmlNode* GetElementByPath(const TiXmlNode* node, const char* path);

// The text with & < > " ' replaced by their entities, for an attribute value.
std::string XmlEscapeAttribute(std::string_view text);

// Deepest element nesting a vendor text may have; deeper texts are refused unparsed.
inline constexpr int kVnlXmlMaxDepth = 256;

// Parses a zero-terminated text into doc with the default encoding. False when it is not
// well-formed or nests deeper than kVnlXmlMaxDepth.
bool ParseVnlXml(TiXmlDocument& doc, const char* text);

// Reads a decimal number as atoi does (blanks, sign, digits), saturated to the type's range.
int32_t VnlAtoi(const char* text);
int64_t VnlAtoi64(const char* text);
