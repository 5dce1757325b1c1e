/*
 * Drives CMVLog through numbered callbacks that record what they receive in g_lines. A line passes
 * the level mask, gets a time prefix and a CRLF, and then goes to each registered callback in slot
 * order. Open must come before AddOutput, and opening again empties the slots, so tests that
 * reopen register their callback again. The recorded lines are shared by all tests and threads,
 * which is why they are kept behind g_lock and taken out by Take.
 */
#include "p2p/transport/mv_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Line {
  int slot;
  uint32_t level;
  std::string text;
};
std::mutex g_lock;
std::vector<Line> g_lines;

// Each N gives a separate function with its own address, so the log sees different callbacks and
// the recorded slot tells them apart.
template <int N>
void Out(uint32_t level, const char* line) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_lines.push_back({N, level, line});
}

std::vector<Line> Take() {
  std::lock_guard<std::mutex> guard(g_lock);
  // Returns the lines and leaves the list empty, so each check sees only what was logged since the
  // previous Take.
  return std::exchange(g_lines, {});
}

// The attribute lets the compiler check arguments against the format, where 3 is the format and 4
// the first variable argument counting from 1.
uint32_t Log(CMVLog& log, uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
uint32_t Log(CMVLog& log, uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const uint32_t r = log.Log(level, format, args);
  va_end(args);
  return r;
}

class LogTest : public ::testing::Test {
 protected:
  // Discards lines left in the global list by an earlier test.
  void SetUp() override { Take(); }
  CMVLog log;
};

TEST_F(LogTest, ClosedLogTakesNothing) {
  // The mask is already 0xFFFF before the first Open, whereas Close sets it to 0.
  EXPECT_EQ(log.Mask(), 0xFFFFu);
  EXPECT_EQ(log.AddOutput(&Out<0>), 0u);
  EXPECT_EQ(Log(log, 0, "x"), 0u);
  ASSERT_EQ(log.Open(0xFFFF, "/tmp", nullptr), 1u);
  EXPECT_EQ(log.AddOutput(nullptr), 0u);
  EXPECT_STREQ(log.Name().Str(), "mv");
  EXPECT_STREQ(log.Path().Str(), "/tmp");
  EXPECT_EQ(mvLogAddOutput(nullptr), 0u);
}

TEST_F(LogTest, LineFormatAndSlots) {
  ASSERT_EQ(log.Open(0xFFFF, "/tmp", "monitor"), 1u);
  EXPECT_STREQ(log.Name().Str(), "monitor");
  EXPECT_EQ(log.AddOutput(&Out<0>), 1u);
  EXPECT_EQ(log.AddOutput(&Out<0>), 1u);  // already there: one slot
  EXPECT_EQ(log.AddOutput(&Out<1>), 1u);
  EXPECT_EQ(Log(log, 1, "CMVNode::Start, dwId=%u", 42u), 1u);
  auto lines = Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].slot, 0);
  EXPECT_EQ(lines[1].slot, 1);
  EXPECT_EQ(lines[0].level, 1u);
  EXPECT_THAT(lines[0].text,
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2},[0-9]{2}:[0-9]{2}:[0-9]{2}: "
                                      "CMVNode::Start, dwId=42\r\n"));
  EXPECT_EQ(lines[1].text, lines[0].text);

  // Two slots are taken, so these six fill all eight.
  for (auto out : {&Out<2>, &Out<3>, &Out<4>, &Out<5>, &Out<6>, &Out<7>}) EXPECT_EQ(log.AddOutput(out), 1u);
  EXPECT_EQ(log.AddOutput(&Out<8>), 0u);  // a ninth
  // A callback already registered is still accepted when the table is full, because it needs no
  // new slot.
  EXPECT_EQ(log.AddOutput(&Out<7>), 1u);
  Log(log, 0, "x");
  lines = Take();
  ASSERT_EQ(lines.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(lines[i].slot, i);

  // Reopening drops the callbacks; closing clears the mask and the name.
  ASSERT_EQ(log.Open(0xFFFF, "/tmp", nullptr), 1u);
  EXPECT_STREQ(log.Name().Str(), "mv");
  Log(log, 0, "x");
  EXPECT_TRUE(Take().empty());
  log.Close();
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(log.Mask(), 0u);
  EXPECT_EQ(log.AddOutput(&Out<0>), 0u);
}

TEST_F(LogTest, LevelMask) {
  struct Case {
    uint32_t mask, level;
    bool written;
  };
  // The level is reduced modulo 32 to pick a mask bit: 37 tests bit 5 and passes with 0x20, 32
  // tests bit 0 and passes with 0x1. Level 16 fails with 0xFFFF, whose highest bit is 15.
  const Case cases[] = {{0xF, 4, false}, {0xFFFF, 4, true},   {0xF, 3, true},  {0xF, 0, true},
                        {0x20, 37, true}, {0x20, 5, true},    {0x1, 32, true}, {0xFFFF, 16, false},
                        {0, 0, false},    {0x80000000, 31, true}};
  for (const Case& c : cases) {
    ASSERT_EQ(log.Open(c.mask, "/tmp", nullptr), 1u);
    ASSERT_EQ(log.AddOutput(&Out<0>), 1u);
    EXPECT_EQ(Log(log, c.level, "line"), c.written ? 1u : 0u) << c.mask << " " << c.level;
    EXPECT_EQ(Take().size(), c.written ? 1u : 0u) << c.mask << " " << c.level;
  }
}

TEST_F(LogTest, LongLinesAreDroppedWholeNeverCut) {
  ASSERT_EQ(log.Open(0xFFFF, "/tmp", nullptr), 1u);
  ASSERT_EQ(log.AddOutput(&Out<0>), 1u);
  Log(log, 0, "x");
  const size_t timeLen = Take().at(0).text.size() - 5;  // "<time>: x\r\n"
  // The text must stay below 4090 - time length bytes.
  const size_t longest = 4090 - timeLen - 1;
  struct Case {
    size_t len;
    bool delivered;
  };
  for (const Case& c : {Case{longest, true}, Case{longest + 1, false}, Case{4090, false}, Case{10000, false},
                        Case{0, false}}) {
    const std::string text(c.len, 'a');
    // The return value is 1 even for dropped text, including empty text, so only the callback
    // shows whether a line was delivered.
    EXPECT_EQ(Log(log, 0, "%s", text.c_str()), 1u) << c.len;
    auto lines = Take();
    ASSERT_EQ(lines.size(), c.delivered ? 1u : 0u) << c.len;
    if (c.delivered) {
      // Time, ": ", text and CRLF: 19 + 2 + 4070 + 2 = 4093 bytes for the longest line.
      EXPECT_EQ(lines[0].text.size(), timeLen + 2 + c.len + 2);
      EXPECT_LT(lines[0].text.size(), MV_LOG_LINE);
      EXPECT_EQ(lines[0].text.substr(timeLen + 2, c.len), text);
    }
  }
}

// A callback that writes to the log itself: its line is dropped, nothing hangs.
CMVLog* g_reentered = nullptr;
void Reentering(uint32_t level, const char* line) {
  Out<0>(level, line);
  // The format has no conversions, so no argument is read from this list.
  va_list none{};
  EXPECT_EQ(g_reentered->Log(0, "from inside", none), 1u);
  // The shared log has this same callback, so a delivered line would be recorded and call back
  // again.
  EXPECT_EQ(mvLogOut(0, "from inside"), 1u);
}

TEST_F(LogTest, LineLoggedFromACallbackIsDropped) {
  ASSERT_EQ(log.Open(0xFFFF, "/tmp", nullptr), 1u);
  g_reentered = &log;
  ASSERT_EQ(mvLogOpen(0xFFFF, "/tmp", nullptr), 1u);
  ASSERT_EQ(mvLogAddOutput(&Reentering), 1u);
  ASSERT_EQ(log.AddOutput(&Reentering), 1u);
  Log(log, 0, "outside");
  auto lines = Take();
  // One line proves that the drop covers both the log being written and the other log object.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].text, ::testing::EndsWith(": outside\r\n"));
  // Other threads still get through, one line at a time.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) Log(log, 1, "thread line %d", i);
    });
  for (auto& t : threads) t.join();
  // Four threads with 50 lines each: the drop applies to calls from inside a callback, not to
  // threads that log at the same moment.
  EXPECT_EQ(Take().size(), 200u);
  mvLogClose();
}

}  // namespace
