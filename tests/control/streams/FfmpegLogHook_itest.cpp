// The SDP hook against the real test camera.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "control/streams/FfmpegLogHook.h"
#include "control/streams/SdpParser.h"
#include "control/util/debug_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_camera.h"

namespace {

// Opens url the way the RTSP client does (DESCRIBE and SETUP over TCP, no PLAY); the result of
// avformat_open_input, with the streams' media names when it succeeded.
int Open(const std::string& url, std::vector<std::string>* streamMedia = nullptr) {
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "rtsp_transport", "tcp", 0);
  av_dict_set(&opts, "initial_pause", "1", 0);
  // A bound on each socket wait: generous, as a busy machine may be slow to answer a DESCRIBE.
  av_dict_set(&opts, "timeout", "30000000", 0);
  AVFormatContext* ctx = nullptr;
  const int rc = avformat_open_input(&ctx, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (rc == 0) {
    for (unsigned i = 0; streamMedia && i < ctx->nb_streams; ++i) {
      const AVMediaType t = ctx->streams[i]->codecpar->codec_type;
      streamMedia->push_back(t == AVMEDIA_TYPE_VIDEO ? "video" : t == AVMEDIA_TYPE_AUDIO ? "audio" : "application");
    }
    avformat_close_input(&ctx);
  }
  return rc;
}

TEST(FfmpegLogHookITest, SdpOfDescribeReachesTheReceiverOfTheOpeningThread) {
  brisca::test::TestCamera camera;
  CFfmpegLogHook::Install();
  std::vector<std::string> texts;
  CFfmpegLogHook::ScopedSdpReceiver receiver([&](std::string_view sdp) { texts.emplace_back(sdp); });

  std::vector<std::string> streams;
  ASSERT_EQ(Open(camera.Url("/h264"), &streams), 0);
  ASSERT_EQ(texts.size(), 1u);
  const auto media = ParseSdp(texts[0]);
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].medium, "video");
  EXPECT_EQ(media[0].codecName, "H264");
  EXPECT_EQ(media[0].width, 1280u);
  EXPECT_EQ(media[0].height, 720u);
  EXPECT_EQ(media[0].frameRate, 25u);
  EXPECT_EQ(SdpParameterSets(media[0]).size(), 2u);
  EXPECT_EQ(media[1].codecName, "MPEG4-GENERIC");
  EXPECT_EQ(media[1].Fmtp("config"), "1210");
  EXPECT_EQ(MatchSdpMedia(media, streams), (std::vector<int>{0, 1}));

  // Another thread's connection does not reach this thread's receiver.
  std::thread other([&] { EXPECT_EQ(Open(camera.Url("/h265")), 0); });
  other.join();
  EXPECT_EQ(texts.size(), 1u);
  // The camera's output is read on its own thread: wait for the line.
  EXPECT_TRUE(camera.WaitForLine("request DESCRIBE /h265", 10000));
}

TEST(FfmpegLogHookITest, CredentialsInTheUrlWorkAndNeverReachTheLog) {
  brisca::test::LogCapture log;
  DebugInit();
  CFfmpegLogHook::Install();
  const std::string password = "p@:%/x";
  for (const char* auth : {"basic", "digest"}) {
    SCOPED_TRACE(auth);
    brisca::test::TestCamera camera({"--user", "viewer", "--password", password, "--auth", auth});
    const std::string url = camera.Url("/h264");
    const std::string host = url.substr(7);
    EXPECT_EQ(Open("rtsp://viewer:p%40%3A%25%2Fx@" + host), 0);
    EXPECT_NE(Open("rtsp://viewer:wrong%40secret@" + host), 0);
    EXPECT_NE(Open(url), 0);
  }
  DebugRelease();
  EXPECT_TRUE(log.Contains("method DESCRIBE failed: 401"));  // FFmpeg's own lines are logged
  for (const std::string& line : log.Lines(100)) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find("p%40%3A"), std::string::npos) << line;
  }
}

}  // namespace
