/*
 * Runs mvParseCredentials over a table of texts and compares the users and the reported line.
 * Lines count from 1, and 0 means that the whole text was accepted. One bad line empties the
 * result, even when good lines came before it, as in "user alone".
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/session/mv_server_app.h"

namespace {

TEST(Credentials, LinesOfUserAndPassword) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> users;
    size_t badLine;
  };
  // User and password may each have 127 characters; 128 is refused. The NUL case passes its
  // length, 11, because the string would otherwise end at the NUL.
  const Case cases[] = {
      {"plain lines", "alice a-pw\nbob b-pw\n", {{"alice", "a-pw"}, {"bob", "b-pw"}}, 0},
      {"no final newline, CR LF", "alice a-pw\r\nbob b-pw", {{"alice", "a-pw"}, {"bob", "b-pw"}}, 0},
      {"comments and empty lines", "# x y\n\nalice a-pw\n", {{"alice", "a-pw"}}, 0},
      {"blanks inside the password stay", "bob \t two words \n", {{"bob", "two words "}}, 0},
      {"empty file", "", {}, 0},
      {"user alone", "alice a-pw\nbob\n", {}, 2},
      {"user and blanks only", "bob   \n", {}, 1},
      {"leading blank: no user", " alice a-pw\n", {}, 1},
      {"user too long", std::string(128, 'u') + " p\n", {}, 1},
      {"password too long", "u " + std::string(128, 'p') + "\n", {}, 1},
      {"longest that fit", std::string(127, 'u') + " " + std::string(127, 'p'),
       {{std::string(127, 'u'), std::string(127, 'p')}}, 0},
      {"NUL inside", std::string("alice a\0pw\n", 11), {}, 1},
  };
  for (const Case& c : cases) {
    // Starts at 99 so that a good text must actively set it to 0.
    size_t bad = 99;
    const auto got = mvParseCredentials(c.text, &bad);
    std::vector<std::pair<std::string, std::string>> users;
    for (const auto& u : got) users.emplace_back(u.user, u.pass);
    EXPECT_EQ(users, c.users) << c.name;
    EXPECT_EQ(bad, c.badLine) << c.name;
  }
}

}  // namespace
