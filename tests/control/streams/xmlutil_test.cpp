#include "control/streams/xmlutil.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

TEST(SplitString, Table) {
  struct Case {
    std::string text, delimiter;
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
  EXPECT_EQ(XmlEscapeAttribute("plain \xe4\xb8\xad"), "plain \xe4\xb8\xad");
}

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
  for (int i = 0; i < 5000; ++i) flat += "<i v=\"/>x>\"/><!-- <a><a> --><![CDATA[<a>]]><j></j>";
  flat += "</r>";
  TiXmlDocument wide;
  EXPECT_TRUE(ParseVnlXml(wide, flat.c_str()));

  for (const std::string& deep : {Nested(kVnlXmlMaxDepth + 1), Nested(300000), Nested(300000, "<a x='/>'>"),
                                  "<?xml a='>" + Nested(300000) + "'?>", Nested(100000, "<\x80>")}) {
    TiXmlDocument doc;
    EXPECT_FALSE(ParseVnlXml(doc, deep.c_str()));
  }
}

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
