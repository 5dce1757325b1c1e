/*
 * Checks the trace line layout and its size limit through a variadic wrapper, then captures stderr
 * to see what really reaches the sink. A line that does not fit is dropped whole, not cut short.
 */
#include "p2p/transport/mv_trace.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <string>

namespace {

// The trace sink reads BRISCA_TRACE once; switch it on before any test runs.
const bool kTraceOn = [] { return setenv("BRISCA_TRACE", "1", 1) == 0; }();

uint32_t Format(char* line, uint32_t tick, const char* format, ...) __attribute__((format(printf, 3, 4)));
uint32_t Format(char* line, uint32_t tick, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const uint32_t n = mvTraceFormat(line, tick, format, args);
  va_end(args);
  return n;
}

TEST(MvTraceTest, LineFormAndBound) {
  char line[MV_TRACE_LINE];
  // The prefix "4294967295: " is 12 characters, the text 14 and CR LF 2, giving 28; the NUL is not
  // counted.
  ASSERT_EQ(Format(line, 4294967295u, "CMVX::Y, uId=%u", 7u), 28u);
  EXPECT_STREQ(line, "4294967295: CMVX::Y, uId=7\r\n");
  EXPECT_EQ(Format(line, 5, "%s", ""), 0u);  // nothing to trace
  // "5: " + text + CR LF + NUL must leave four of the 2048 bytes.
  const std::string fits(MV_TRACE_LINE - 3 - 4, 'x');
  // 3 bytes of prefix, 2041 of text and 2 of CR LF make 2046, the longest line accepted; one more
  // character returns 0.
  EXPECT_EQ(Format(line, 5, "%s", fits.c_str()), MV_TRACE_LINE - 2);
  const std::string tooLong(fits.size() + 1, 'x');
  EXPECT_EQ(Format(line, 5, "%s", tooLong.c_str()), 0u);
  const std::string huge(10000, 'y');
  EXPECT_EQ(Format(line, 5, "%s", huge.c_str()), 0u);
}

TEST(MvTraceTest, GoesToTheTraceSink) {
  ASSERT_TRUE(kTraceOn);
  testing::internal::CaptureStderr();
  mvDebugTrace("CMVOMLParser::GetEle exception");
  mvDebugTrace("%s", std::string(5000, 'z').c_str());  // dropped
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(": CMVOMLParser::GetEle exception\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('z'), std::string::npos);
}

}  // namespace
