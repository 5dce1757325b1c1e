/*
 * Feeds literal web answers to ParseDdnsAnswer and checks what it takes from the body: whether
 * there is one, whether a "no:" marks the name as not registered, and the address with and without
 * its port. A table drives the main cases, and two single tests pin the length limit and where
 * bodyStart begins. DdnsServerName is checked apart from these, on host names with and without a
 * dot.
 */
#include "control/util/seekova_lookup.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct AnswerCase {
  const char* name;
  std::string answer;
  bool hasBody;
  bool notRegistered;
  std::string ipPort;
  std::string ip;
};

TEST(DdnsAnswer, ReadsTheAddressBeforeThePort) {
  const AnswerCase cases[] = {
      {"spaces around", "<html><body> 10.1.2.3:8000 </body></html>", true, false, "10.1.2.3:8000", "10.1.2.3"},
      {"no port", "<body>10.1.2.3</body>", true, false, "10.1.2.3", ""},
      {"upper-case tags", "<HTML><BODY>\r\n10.1.2.3:80\r\n</BODY></HTML>", true, false, "10.1.2.3:80", "10.1.2.3"},
      {"mixed-case tags", "<BoDy>1.2.3.4:1</bOdY>", true, false, "1.2.3.4:1", "1.2.3.4"},
      {"text around", "<body>ip=1.2.3.4:554;</body>", true, false, "1.2.3.4:554", "1.2.3.4"},
      {"not registered", "<body>no:cam1</body>", true, true, "", ""},
      {"no: after the body", "<body>1.2.3.4:80</body>no:", true, true, "", ""},
      {"no: before the body", "no:<body>1.2.3.4:80</body>", true, false, "1.2.3.4:80", "1.2.3.4"},
      {"no closing tag", "<body>1.2.3.4:80</html>", false, false, "", ""},
      {"no opening tag", "1.2.3.4:80</body>", false, false, "", ""},
      {"closing before opening", "</body><body>1.2.3.4:80", false, false, "", ""},
      {"no digits", "<body>abc:def</body>", true, false, "", ""},
      {"empty body", "<body></body>", true, false, "", ""},
      {"one digit", "<body>7</body>", true, false, "7", ""},
      {"octet too large", "<body>999.1.2.3:80</body>", true, false, "999.1.2.3:80", ""},
      {"five parts", "<body>1.2.3.4.5:80</body>", true, false, "1.2.3.4.5:80", ""},
      {"not dotted", "<body>1234:80</body>", true, false, "1234:80", ""},
      {"name before the port", "<body>1host.example:80</body>", true, false, "1host.example:80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const brisca::DdnsAnswer a = brisca::ParseDdnsAnswer(c.answer);
    EXPECT_EQ(a.hasBody, c.hasBody);
    EXPECT_EQ(a.notRegistered, c.notRegistered);
    EXPECT_EQ(a.ipPort, c.ipPort);
    EXPECT_EQ(a.ip, c.ip);
  }
}

TEST(DdnsAnswer, TrimmedBodyKeepsAtMost255Characters) {
  const std::string digits(300, '1');
  const brisca::DdnsAnswer a = brisca::ParseDdnsAnswer("<body>" + digits + "</body>");
  EXPECT_EQ(a.ipPort, digits.substr(0, 255));
  EXPECT_EQ(a.ip, "");
}

TEST(DdnsAnswer, BodyStartRunsFromTheOpeningTag) {
  const brisca::DdnsAnswer a = brisca::ParseDdnsAnswer("<html><body>no:x</body></html>");
  EXPECT_EQ(a.bodyStart, "<body>no:x</body></html>");
}

TEST(DdnsServerName, WwwReplacesTheFirstLabel) {
  EXPECT_EQ(brisca::DdnsServerName("cam1.ddns.test"), "www.ddns.test");
  EXPECT_EQ(brisca::DdnsServerName("1.2.3"), "www.2.3");
  // An empty first label is replaced like any other; only a name without a dot gives an empty
  // result.
  EXPECT_EQ(brisca::DdnsServerName(".x"), "www.x");
  EXPECT_EQ(brisca::DdnsServerName("nodot"), "");
}

}  // namespace
