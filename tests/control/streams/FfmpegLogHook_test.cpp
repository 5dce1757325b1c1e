#include "control/streams/FfmpegLogHook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "control/util/debug_util.h"
#include "tests/support/log_capture.h"

namespace {

TEST(FfmpegLogHookTest, ScrubLine) {
  EXPECT_EQ(CFfmpegLogHook::ScrubLine("[rtsp @ 0x1] opening rtsp://admin:pa55@10.0.0.1:554/live\n"),
            "[rtsp @ 0x1] opening rtsp://10.0.0.1:554/live\n");
  EXPECT_EQ(CFfmpegLogHook::ScrubLine("Authorization: Basic dTpw\n"), "");
  EXPECT_EQ(CFfmpegLogHook::ScrubLine("plain text\n"), "plain text\n");
}

TEST(FfmpegLogHookTest, LinesGoToTheLogAndSdpToTheReceiverOnly) {
  brisca::test::LogCapture log;
  DebugInit();
  CFfmpegLogHook::Install();
  std::vector<std::string> sdp;
  {
    CFfmpegLogHook::ScopedSdpReceiver receiver([&](std::string_view text) { sdp.emplace_back(text); });
    av_log(nullptr, AV_LOG_VERBOSE, "SDP:\n%s\n", "v=0\r\nm=video 0 RTP/AVP 96\r\n");
    av_log(nullptr, AV_LOG_ERROR, "connect to %s failed\n", "rtsp://u:hidden@127.0.0.1:9/x");
    av_log(nullptr, AV_LOG_ERROR, "part one, ");
    av_log(nullptr, AV_LOG_ERROR, "part two\n");
    av_log(nullptr, AV_LOG_DEBUG, "debug detail\n");
    av_log(nullptr, AV_LOG_WARNING, "Authorization: Digest username=\"u\"\n");
  }
  av_log(nullptr, AV_LOG_VERBOSE, "SDP:\n%s\n", "v=0\r\n");  // no receiver any more
  DebugRelease();

  ASSERT_EQ(sdp.size(), 1u);
  EXPECT_EQ(sdp[0], "v=0\r\nm=video 0 RTP/AVP 96\r\n");
  EXPECT_TRUE(log.Contains("connect to rtsp://127.0.0.1:9/x failed"));
  EXPECT_TRUE(log.Contains("part one, part two"));
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("hidden"), std::string::npos) << line;
    EXPECT_EQ(line.find("debug detail"), std::string::npos) << line;
    EXPECT_EQ(line.find("Authorization"), std::string::npos) << line;
    EXPECT_EQ(line.find("m=video"), std::string::npos) << line;
  }
}

}  // namespace
