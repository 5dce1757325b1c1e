// The test camera as a live camera: a client that comes long after the camera started gets
// the media at the clip's rate from the live point, not the backlog of the time before.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_camera.h"

namespace {

using brisca::test::TestCamera;
using Clock = std::chrono::steady_clock;

TEST(TestCamera, TheFirstClientOfASharedMountGetsNoBacklog) {
  if (TestCamera::BinaryPath().empty()) GTEST_SKIP() << "brisca-test-camera not built";
  // 25 video frames a second on each; audio: AAC at 44.1 kHz (43 frames), PCMU (50 packets).
  const char* const mounts[] = {"/h264", "/h265", "/mpeg4"};
  constexpr double kVideoFps = 25, kAudioFps = 50;
  TestCamera cam;
  // The backlog a held-back source would burst out: four seconds of media.
  std::this_thread::sleep_for(std::chrono::seconds(4));

  std::vector<std::string> args{BRISCA_HOST_PATH, "--module", BRISCA_MODULE_PATH, "--seconds", "3"};
  for (const char* m : mounts) args.push_back(cam.Url(m));
  const auto start = Clock::now();
  brisca::test::ChildProcess host(args);
  host.ReadUntil([](const std::string&) { return false; }, 30000);
  ASSERT_EQ(host.Wait(20000), 0) << host.out();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Nothing can arrive before the pull began, so from the live point a stream holds at most the
  // camera's rate times the run, plus half a second.
  const std::regex summary(R"(summary stream=\d+ video_frames=(\d+) key_frames=\d+ audio_frames=(\d+))");
  size_t streams = 0;
  for (auto it = std::sregex_iterator(host.out().begin(), host.out().end(), summary); it != std::sregex_iterator();
       ++it, ++streams) {
    SCOPED_TRACE(it->str() + " in " + std::to_string(seconds) + " s");
    const int video = std::stoi((*it)[1]), audio = std::stoi((*it)[2]);
    EXPECT_GT(video, 0);
    EXPECT_LE(video, kVideoFps * (seconds + 0.5));
    EXPECT_LE(audio, kAudioFps * (seconds + 0.5));
  }
  EXPECT_EQ(streams, std::size(mounts)) << host.out();
}

}  // namespace
