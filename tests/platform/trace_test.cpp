/*
 * Checks that trace output reaches stderr when BRISCA_TRACE is exactly 1 and stays silent
 * otherwise.
 */
#include "platform/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace brisca {
namespace {

// Each case runs in a fresh process so the switch is read anew.
class TraceTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for the child instead of only forking, so
  // state already set up in the parent is not carried over.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TraceTest, WritesToStderrWhenSwitchedOn) {
  // The exit code carries TraceEnabled and the matcher looks at stderr, so both are checked. The
  // null call must return for the child to get that far.
  EXPECT_EXIT(
      {
        setenv("BRISCA_TRACE", "1", 1);
        TraceOutput("12: hello trace\r\n");
        TraceOutput(nullptr);
        std::exit(TraceEnabled() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "12: hello trace");
}

TEST_F(TraceTest, SilentByDefaultAndForOtherValues) {
  // The value 11 shows that a leading 1 is not enough.
  for (const char* value : {"", "0", "yes", "11"}) {
    EXPECT_EXIT(
        {
          setenv("BRISCA_TRACE", value, 1);
          TraceOutput("should not appear");
          std::exit(TraceEnabled() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("should not appear")))
        << value;
  }
  EXPECT_EXIT(
      {
        unsetenv("BRISCA_TRACE");
        TraceOutput("should not appear");
        std::exit(TraceEnabled() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("should not appear")));
}

}  // namespace
}  // namespace brisca
