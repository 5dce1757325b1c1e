/*
 * Checks the XML and text helpers on literal inputs: splitting, path lookup, attribute escaping,
 * parsing and number reading. The parser gets the most attention, with nesting at and beyond its
 * depth limit and with texts that end in the middle of a multi-byte character. For the latter,
 * GuardedText places the text directly before an unreadable page, so an overrun crashes the test
 * instead of passing unnoticed.
 */
#include "control/streams/xmlutil.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

TEST(SplitString, Table) {
  struct Case {
    std::string text, delimiter;
    // Nonzero drops empty pieces in front of a delimiter but not the one after the last delimiter:
    // "a/" still gives "a" and "". An empty text gives no piece even when this is 0.
    int32_t skipEmpty;
    Pieces expected;
  };
  const std::vector<Case> cases = {
      {"a//b", "/", 1, {"a", "b"}},
      {"a//b", "/", 0, {"a", "", "b"}},
      {"", "/", 0, {}},
      {"abc", "", 1, {"abc"}},
      {"a/", "/", 1, {"a", ""}},  // the rest is always kept
      {"/a", "/", 1, {"a"}},
      {"/a", "/", 0, {"", "a"}},
      {"a--b--", "--", 0, {"a", "b", ""}},
      {"abc", "/", 1, {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " by " + c.delimiter);
    // Starts non-empty to show that the call replaces old contents instead of appending to them.
    Pieces pieces = {"stale"};
    EXPECT_EQ(SplitString(c.text, c.delimiter, c.skipEmpty, pieces), static_cast<int32_t>(c.expected.size()));
    EXPECT_EQ(pieces, c.expected);
  }
}

TEST(GetElementByPath, WalksChildrenByValue) {
  TiXmlDocument doc;
  ASSERT_TRUE(ParseVnlXml(doc, "<R><MESSAGE_HEADER/><MESSAGE_BODY><A/><POS x=\"1\"/><POS x=\"2\"/></MESSAGE_BODY></R>"));
  const TiXmlElement* root = doc.RootElement();
  const TiXmlNode* pos = GetElementByPath(root, "MESSAGE_BODY/POS");
  ASSERT_NE(pos, nullptr);
  EXPECT_STREQ(pos->ToElement()->Attribute("x"), "1");
  // A trailing slash asks for a child with an empty name and finds nothing, whereas the doubled
  // slash in "MESSAGE_BODY//A" below is skipped.
  EXPECT_EQ(GetElementByPath(root, "MESSAGE_BODY/POS/"), nullptr);
  EXPECT_EQ(GetElementByPath(root, "MESSAGE_BODY/NONE"), nullptr);
  EXPECT_EQ(GetElementByPath(root, "POS"), nullptr);  // one piece names a direct child
  EXPECT_NE(GetElementByPath(root, "MESSAGE_HEADER"), nullptr);
  EXPECT_EQ(GetElementByPath(root, "/MESSAGE_HEADER"), nullptr);  // compared as a whole
  EXPECT_NE(GetElementByPath(root, "MESSAGE_BODY//A"), nullptr);
  EXPECT_EQ(GetElementByPath(nullptr, "A"), nullptr);
}

TEST(XmlEscapeAttribute, EscapesTheFiveMarkupCharacters) {
  EXPECT_EQ(XmlEscapeAttribute("a\"b<c>d&e'f"), "a&quot;b&lt;c&gt;d&amp;e&apos;f");
  // Bytes of 0x80 and above pass through unchanged, so multi-byte text survives escaping.
  EXPECT_EQ(XmlEscapeAttribute("plain \xe4\xb8\xad"), "plain \xe4\xb8\xad");
}

// Gives only opening tags; a caller that needs well-formed text must append the closing ones.
std::string Nested(int depth, const std::string& open = "<a>") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  return text;
}

TEST(ParseVnlXml, NestingBeyondTheLimitIsRefused) {
  TiXmlDocument ok;
  std::string fine = Nested(kVnlXmlMaxDepth);
  for (int i = 0; i < kVnlXmlMaxDepth; ++i) fine += "</a>";
  EXPECT_TRUE(ParseVnlXml(ok, fine.c_str()));

  // Siblings, self-closed elements, comments and quoted '>' do not count as depth.
  std::string flat = "<r>";
  // Each round closes what it opens, so the depth stays at two however many rounds follow.
  for (int i = 0; i < 5000; ++i) flat += "<i v=\"/>x>\"/><!-- <a><a> --><![CDATA[<a>]]><j></j>";
  flat += "</r>";
  TiXmlDocument wide;
  EXPECT_TRUE(ParseVnlXml(wide, flat.c_str()));

  // The first text is one level too deep. The others hide the depth from a simple scan: a quoted
  // "/>" that is no self-closing tag, a quote inside the declaration, and an element name starting
  // with a non-ASCII byte.
  for (const std::string& deep : {Nested(kVnlXmlMaxDepth + 1), Nested(300000), Nested(300000, "<a x='/>'>"),
                                  "<?xml a='>" + Nested(300000) + "'?>", Nested(100000, "<\x80>")}) {
    TiXmlDocument doc;
    EXPECT_FALSE(ParseVnlXml(doc, deep.c_str()));
  }
}

// A text whose terminator is the last byte before an inaccessible page, so any
// read past the end faults (the parser library is not sanitizer-instrumented).
class GuardedText {
 public:
  // The text and its terminator must fit in one page. With 4096-byte pages and a text of 10 bytes,
  // text_ is base + 4085 and the terminator lands on byte 4095, the last readable one.
  explicit GuardedText(const std::string& text) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    map_ = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    size_ = 2 * page;
    char* base = static_cast<char*>(map_);
    mprotect(base + page, page, PROT_NONE);
    text_ = base + page - (text.size() + 1);
    std::memcpy(text_, text.c_str(), text.size() + 1);
  }
  ~GuardedText() { munmap(map_, size_); }
  // A copy would unmap the same pages a second time.
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;
  const char* c_str() const { return text_; }

 private:
  void* map_ = nullptr;
  size_t size_ = 0;
  char* text_ = nullptr;
};

// A multi-byte lead byte cut short by the end of the text, in each place the
// parser reads characters, under each declared encoding.
TEST(ParseVnlXml, CutMultiByteSequenceStaysInsideTheText) {
  // 0xF1 announces a four-byte UTF-8 sequence, so a parser that believed it would step over the
  // terminator. No body closes its element, so each must be refused.
  const std::string bodies[] = {"<a>\xf1", "<a b=\"\xf1", "<a \xf1", "<\xf1", "<a><!-- \xf1", "<a>&\xf1", "<a><b>x</b>\xf1\xf1"};
  for (const char* declaration : {"", "<?xml version=\"1.0\"?>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                                  "\xef\xbb\xbf"}) {
    for (const std::string& body : bodies) {
      GuardedText text(declaration + body);
      TiXmlDocument doc;
      EXPECT_FALSE(ParseVnlXml(doc, text.c_str())) << declaration << body;
    }
  }
  // Bytes are taken one by one: a lead byte does not swallow the closing tag.
  TiXmlDocument doc;
  // Skipping four bytes at 0xF1 would also consume "</a" and lose the end of the element.
  ASSERT_TRUE(ParseVnlXml(doc, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a n=\"\xc4\xe3\">\xf1</a>"));
  EXPECT_STREQ(doc.RootElement()->Attribute("n"), "\xc4\xe3");
  EXPECT_STREQ(doc.RootElement()->GetText(), "\xf1");
}

// Leading blanks and a sign are accepted, reading stops at the first non-digit, and text without
// digits or a null pointer gives 0. Values out of range stop at the nearest limit: 99999999999
// becomes 2147483647.
TEST(VnlAtoi, ReadsLikeAtoiAndSaturates) {
  EXPECT_EQ(VnlAtoi(" -12x"), -12);
  EXPECT_EQ(VnlAtoi("+7"), 7);
  EXPECT_EQ(VnlAtoi("abc"), 0);
  EXPECT_EQ(VnlAtoi(""), 0);
  EXPECT_EQ(VnlAtoi(nullptr), 0);
  EXPECT_EQ(VnlAtoi("-2147483648"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(VnlAtoi("99999999999"), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(VnlAtoi("-99999999999"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(VnlAtoi64("5000000000"), 5000000000);
  EXPECT_EQ(VnlAtoi64("99999999999999999999"), std::numeric_limits<int64_t>::max());
}

}  // namespace
