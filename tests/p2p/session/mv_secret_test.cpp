// Password and digest comparison: equal only for the same bytes and length.
#include <gtest/gtest.h>

#include <cstring>

#include "p2p/session/mv_secret.h"

namespace {

TEST(SameSecret, EqualOnlyForTheSameBytesAndLength) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {{"a-pw", "a-pw", true}, {"", "", true},         {"a-pw", "a-pw2", false}, {"a-pw2", "a-pw", false},
               {"a-pw", "b-pw", false}, {"a-pw", "a-pX", false}, {"", "x", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(mvSameSecret(c.a, std::strlen(c.a), c.b, std::strlen(c.b)), c.same) << c.a << " / " << c.b;
  }
  // A NUL inside counts as a byte.
  EXPECT_FALSE(mvSameSecret("ab\0c", 4, "ab\0d", 4));
}

}  // namespace
