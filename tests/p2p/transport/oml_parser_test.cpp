/*
 * Exercises the parser for documents made of (name)[class]{content} elements, where class and
 * content may be left out and content is either text or nested elements. Tests build a document
 * string, address an element by a path, and compare what the getters return or what the editing
 * calls leave in the string. Names, classes and text are escaped on writing and unescaped on
 * reading, so the expected documents show the coded form and the getters the plain one. Calls that
 * fail must leave the document as it was.
 */
#include "p2p/transport/oml_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class OmlTest : public testing::Test {
 protected:
  MVStringPtr Doc(const std::string& text) { return MVStringPtr(mvCreateString(text.c_str())); }
  static std::string Or(const char* s) { return s != nullptr ? std::string(s) : std::string("<null>"); }
  // The result is copied into a std::string before the temporary document is released, and a null
  // result becomes "<null>" so that it differs from empty content.
  std::string Content(const std::string& doc, const char* path) {
    MVStringPtr d = Doc(doc);
    return Or(p->GetContent(d.get(), path));
  }

  // The fixture is built anew for each test, so result buffers held by the parser do not carry
  // over between tests.
  MVOMLParserPtr p{mvCreateOMLParser()};
};

TEST_F(OmlTest, EscapesRoundTrip) {
  struct Case {
    const char* plain;
    const char* coded;
  };
  // The seven characters ()[]{}& map in that order to &A to &G. Since '&' itself becomes &G, plain
  // text that looks like an escape survives the round trip: "&A" is coded as "&GA".
  const Case cases[] = {
      {"a&(b)", "a&G&Ab&B"},
      {"()[]{}&", "&A&B&C&D&E&F&G"},
      {"&A", "&GA"},  // a decoded '&' is not decoded again
      {"plain text", "plain text"},
      {"", ""},
      {"D:)x", "D:&Bx"},
  };
  for (const Case& c : cases) {
    MVStringPtr s = Doc(c.plain);
    ASSERT_EQ(p->Encode(s.get()), 1u);
    EXPECT_STREQ(s->Str(), c.coded);
    ASSERT_EQ(p->Decode(s.get()), 1u);
    EXPECT_STREQ(s->Str(), c.plain);
  }
  struct Stop {
    const char* in;
    const char* out;
  };
  // Decoding stops at the first unknown or cut-off escape and keeps the rest as it stands, yet
  // still returns 1. In "&A&Z&B" the &A becomes '(' while the valid &B after &Z stays coded.
  const Stop stops[] = {{"a&Zb&Ac", "a&Zb&Ac"}, {"&A&Z&B", "(&Z&B"}, {"x&", "x&"}, {"&", "&"}};
  for (const Stop& c : stops) {
    MVStringPtr s = Doc(c.in);
    ASSERT_EQ(p->Decode(s.get()), 1u);
    EXPECT_STREQ(s->Str(), c.out) << c.in;
  }
  EXPECT_EQ(p->Encode(nullptr), 0u);
  EXPECT_EQ(p->Decode(nullptr), 0u);
}

TEST_F(OmlTest, Lookups) {
  struct Case {
    const char* doc;
    const char* path;
    const char* content;  // "<null>" when not found
  };
  // Path steps are split at dots. An empty step stands for the first element of its level, so "a."
  // is the first child of a and ".Through" looks inside the first top-level element. A path
  // starting with a newline names its own separator in the next character, which lets "\n/a.b"
  // reach an element whose name contains a dot.
  const Case cases[] = {
      {"(Through){2}(AddrLcl){0:0:0:c0a80001:8000:0}", "Through", "2"},
      {"(Through){2}(AddrLcl){0:0:0:c0a80001:8000:0}", "AddrLcl", "0:0:0:c0a80001:8000:0"},
      {"(Through){2}(AddrLcl){0:0:0:c0a80001:8000:0}", "Missing", "<null>"},
      {"(SANDBOX){(Home){D:&Bx}}", "SANDBOX.Home", "D:)x"},
      {"(SANDBOX){(Home){D:&Bx}}", "SANDBOX", ""},  // its content holds an element
      {"(SANDBOX){(Home){D:&Bx}}", "SANDBOX.Other", "<null>"},
      {"(SANDBOX){(Home){D:&Bx}}", "Home", "<null>"},  // not at the top
      {"(X)[c]{(Through)[]{2}}", ".Through", "2"},       // child of the first element
      {"(a)[]{1}(b)[]{2}", "", "1"},                     // the first element
      {"(a)[]{(x)[]{1}(y)[]{2}}", "a.", "1"},            // the first child
      {"(a)[]{(x)[]{1}(y)[]{2}}", "a.y", "2"},
      {"(a)[]{text}", "a.", "<null>"},  // no children
      {"(a){(b){v}}", "\n/a/b", "v"},   // custom separator
      {"(a.b){v}", "\n/a.b", "v"},
      {"(a){(b){v}}", "\n/a.b", "<null>"},
      {"(a&Bb)[]{v}", "a)b", "v"},                       // names compared unescaped
      {"lead (a)[k]{v} mid (b){w} tail", "b", "w"},      // text between elements
      {"(a)(b)", "a", ""},
      {"(a){x}}", "a", "x"},
      {"", "", "<null>"},
      {"no elements", "a", "<null>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Content(c.doc, c.path), c.content) << c.doc << " @ " << c.path;
  }
}

TEST_F(OmlTest, NamesClassesAndResultBuffers) {
  MVStringPtr d = Doc("(a)(b)[k&C]{v}");
  EXPECT_STREQ(p->GetName(d.get(), "b"), "b");
  EXPECT_STREQ(p->GetClass(d.get(), "a"), "");
  // All three pointers are fetched before any is compared, so a buffer shared between the getters
  // would show up here.
  const char* name = p->GetName(d.get(), "a");
  const char* cls = p->GetClass(d.get(), "b");
  const char* content = p->GetContent(d.get(), "b");
  EXPECT_STREQ(name, "a");  // each getter keeps its own buffer
  EXPECT_STREQ(cls, "k[");
  EXPECT_STREQ(content, "v");
  EXPECT_EQ(p->GetName(d.get(), "c"), nullptr);
  EXPECT_EQ(p->GetName(nullptr, "a"), nullptr);
  EXPECT_EQ(p->GetName(d.get(), nullptr), nullptr);
}

TEST_F(OmlTest, NewAndEditElements) {
  MVStringPtr e(p->NewEle("n(1)", "", "x}&"));
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->Str(), "(n&A1&B)[]{x&F&G}");
  // A null class is refused, while the empty one above is written as "[]".
  EXPECT_EQ(p->NewEle("n", nullptr, "v"), nullptr);

  struct Case {
    const char* doc;
    const char* path;
    int what;  // 0 name, 1 class, 2 content
    const char* value;
    const char* result;
  };
  // An edited element is written back with all three parts, so "(a)" given empty content becomes
  // "(a)[]{}". Only the new value is escaped; the other parts are carried over in their coded
  // form.
  const Case cases[] = {
      {"(a)[]{1} (b)[k]{2}", "b", 2, "x(y)", "(a)[]{1}(b)[k]{x&Ay&B}"},  // the lead text goes
      {"(a){x}", "a", 1, "k", "(a)[k]{x}"},
      {"(a)", "a", 2, "", "(a)[]{}"},
      {"(a)[c]{x}tail", "a", 0, "b]", "(b&D)[c]{x}tail"},
      {"(p)[]{(c)[]{1}}", "p", 0, "q", "(q)[]{(c)[]{1}}"},  // children kept
      {"(p)[k]{(c)[]{1}}", "p.c", 2, "2", "(p)[k]{(c)[]{2}}"},
  };
  for (const Case& c : cases) {
    MVStringPtr d = Doc(c.doc);
    const uint32_t r = c.what == 0   ? p->SetName(d.get(), c.path, c.value)
                       : c.what == 1 ? p->SetClass(d.get(), c.path, c.value)
                                     : p->SetContent(d.get(), c.path, c.value);
    EXPECT_EQ(r, 1u) << c.doc;
    EXPECT_STREQ(d->Str(), c.result) << c.doc;
  }
  // The rename takes effect in the path at once: the untouched child is now reached as q.c.
  MVStringPtr d = Doc("(p)[]{(c)[]{1}}");
  ASSERT_EQ(p->SetName(d.get(), "p", "q"), 1u);
  EXPECT_STREQ(p->GetContent(d.get(), "q.c"), "1");
  EXPECT_EQ(p->SetContent(d.get(), "missing", "v"), 0u);
  EXPECT_EQ(p->SetContent(d.get(), "q", nullptr), 0u);
  EXPECT_STREQ(d->Str(), "(q)[]{(c)[]{1}}");
}

TEST_F(OmlTest, InsertGetDelete) {
  const std::string two = "(a)[]{(x)[]{}(y)[]{}}";
  struct Insert {
    std::string doc;
    const char* path;
    uint32_t pos;
    const char* result;
  };
  // A path ending in the separator inserts among the children, and one without it on the level of
  // the named element. A position past the end appends, as 9 does with two children. Inserting
  // into an element that holds only text replaces the text.
  const Insert inserts[] = {
      {"(a)[]{text}", "a.", 0, "(a)[]{(n)[c]{v}}"},
      {two, "a.", 0, "(a)[]{(n)[c]{v}(x)[]{}(y)[]{}}"},
      {two, "a.", 1, "(a)[]{(x)[]{}(n)[c]{v}(y)[]{}}"},
      {two, "a.", 9, "(a)[]{(x)[]{}(y)[]{}(n)[c]{v}}"},
      {two, "a", 1, "(a)[]{(x)[]{}(y)[]{}}(n)[c]{v}"},
      {"", "", 0, "(n)[c]{v}"},
      {"(a)[k]", "\n/a/", 0, "(a)[k]{(n)[c]{v}}"},
      {"(a)[]{(b)[]{t}}", "a.b.", 0, "(a)[]{(b)[]{(n)[c]{v}}}"},
  };
  for (const Insert& c : inserts) {
    MVStringPtr d = Doc(c.doc);
    ASSERT_EQ(p->InsertEle(d.get(), c.path, c.pos, "n", "c", "v"), 1u) << c.doc << " @ " << c.path;
    EXPECT_STREQ(d->Str(), c.result);
  }
  // Insertion creates no missing parents or targets: a holds only text here, so neither a.b nor
  // a.x exists.
  for (const char* path : {"b.", "a.b.", "a.x"}) {
    MVStringPtr d = Doc("(a)[]{t}");
    EXPECT_EQ(p->InsertEle(d.get(), path, 0, "n", "c", "v"), 0u) << path;
    EXPECT_STREQ(d->Str(), "(a)[]{t}");
  }

  MVStringPtr d = Doc(two);
  // The last two arguments are a count and a number of elements to skip first. Skipping 1 of x and
  // y leaves only y, although 5 were asked for; skipping 2 leaves nothing and gives null.
  MVStringPtr got(p->GetEle(d.get(), "a.", 5, 1));
  ASSERT_TRUE(got);
  EXPECT_STREQ(got->Str(), "(y)[]{}");
  EXPECT_EQ(p->GetEle(d.get(), "a.", 5, 2), nullptr);
  EXPECT_EQ(p->GetEle(d.get(), "a.", 0, 0), nullptr);
  // The largest count must work as "all that remain" without overflowing.
  got.reset(p->GetEle(d.get(), "a.", 0xFFFFFFFFu, 0));
  ASSERT_TRUE(got);
  EXPECT_STREQ(got->Str(), "(x)[]{}(y)[]{}");
  MVStringPtr mixed = Doc("(a){1} mid (b){2} tail");
  got.reset(p->GetEle(mixed.get(), "a", 5, 0));
  ASSERT_TRUE(got);
  // The result is one unbroken piece of the document: text between the chosen elements is kept,
  // text after the last one is not.
  EXPECT_STREQ(got->Str(), "(a){1} mid (b){2}");

  struct Delete {
    const char* path;
    uint32_t count;
    uint32_t skip;
    const char* result;
  };
  const Delete deletes[] = {
      {"a.", 1, 0, "(a)[]{(y)[]{}}"},
      {"a.", 9, 1, "(a)[]{(x)[]{}}"},
      {"a.", 9, 0, "(a)[]{}"},
      {"a.", 0, 0, "(a)[]{(x)[]{}(y)[]{}}"},
      {"a.", 1, 2, "(a)[]{(x)[]{}(y)[]{}}"},
      {"a.z", 1, 0, "(a)[]{(x)[]{}(y)[]{}}"},
      {"a", 1, 0, ""},
  };
  for (const Delete& c : deletes) {
    // Deleting changes the string, so each case starts from a fresh copy. A count of 0, a skip
    // past the end or an unknown path leaves it unchanged.
    MVStringPtr doc = Doc(two);
    p->DeleteEle(doc.get(), c.path, c.count, c.skip);
    EXPECT_STREQ(doc->Str(), c.result) << c.path << " " << c.count << " " << c.skip;
  }
}

TEST_F(OmlTest, MalformedDocumentsFailAndStayUnchanged) {
  // Finding a complete target is not enough: "(a)]" and "(b){1}(a" fail because of what follows a
  // finished element. A surplus '}' after an element is tolerated, though, as "(a){x}}" in the
  // Lookups test shows.
  const char* docs[] = {"(a){x", "(a", "a)", "((a)", "(a)]", "(a){(b}", "(a)[[b]]", "}", "(a)[b", "(b){1}(a",
                        "(a)[]{(b)[]{1}", "{"};
  for (const char* doc : docs) {
    MVStringPtr d = Doc(doc);
    EXPECT_EQ(p->GetContent(d.get(), "a"), nullptr) << doc;
    EXPECT_EQ(p->GetContent(d.get(), "a.b"), nullptr) << doc;
    EXPECT_EQ(p->GetEle(d.get(), "a", 1, 0), nullptr) << doc;
    EXPECT_EQ(p->SetContent(d.get(), "a", "z"), 0u) << doc;
    EXPECT_EQ(p->InsertEle(d.get(), "a.", 0, "n", "", ""), 0u) << doc;
    p->DeleteEle(d.get(), "a", 1, 0);
    EXPECT_STREQ(d->Str(), doc);
  }
}

TEST_F(OmlTest, DeepNestingNeedsNoRecursion) {
  // At this depth, a parser using one stack frame per level would risk running out of stack.
  const int depth = 100000;
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += "(a){";
  doc += "x";
  EXPECT_EQ(Content(doc, "a"), "<null>");  // unbalanced
  doc += std::string(depth, '}');
  EXPECT_EQ(Content(doc, "a"), "");
  MVStringPtr d = Doc(doc);
  p->SetName(d.get(), "a", "b");
  // The new name is as long as the old, so the growth is just the "[]" written for the outermost
  // element; the nested ones are not rewritten.
  EXPECT_EQ(d->Length(), doc.size() + 2);  // "[]" added, children kept
  EXPECT_STREQ(p->GetName(d.get(), "b"), "b");

  // A long path down a smaller tower finds the innermost text.
  const int levels = 1000;
  std::string tower;
  for (int i = 0; i < levels; ++i) tower += "(a){";
  tower += "x" + std::string(levels, '}');
  std::string path = "a";
  for (int i = 1; i < levels; ++i) path += ".a";
  EXPECT_EQ(Content(tower, path.c_str()), "x");
  // One step more asks for a child of the innermost element, which holds only "x".
  EXPECT_EQ(Content(tower, (path + ".a").c_str()), "<null>");
}

}  // namespace
