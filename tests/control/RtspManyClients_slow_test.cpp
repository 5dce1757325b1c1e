// Many RTSP streams of one control connecting at once to one brisca-test-camera mount.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control/BriscaCtrl.h"
#include "platform/registry.h"
#include "platform/tick.h"
#include "platform/window.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_camera.h"

namespace {

using brisca::Bstr;
using brisca::ComPtr;
using brisca::test::TestCamera;

// Starts 64 streams back to back on one URL, then serves them all from one thread, pumping
// messages and draining each stream's video in turn until every stream has 50 frames or two
// minutes have passed. Since each stream must have played to get frames, a total of exactly 64
// PLAY requests at the camera also shows that none had to reconnect.
constexpr int kClients = 64;
constexpr size_t kFramesEach = 50;  // two seconds of video
constexpr int kWaitMs = 120000;

class RtspManyClients : public ::testing::TestWithParam<const char*> {};

TEST_P(RtspManyClients, EveryStreamOfABurstGetsFrames) {
  if (TestCamera::BinaryPath().empty()) GTEST_SKIP() << "brisca-test-camera not built";
  brisca::RegUseMemoryStore();
  brisca::test::TempDir dir;
  const std::string clip = dir / "clip.mp4";
  ASSERT_TRUE(TestCamera::MakeClip(clip, 10));
  TestCamera cam({"--file", clip});
  const std::string url = cam.Url(GetParam());
  ASSERT_FALSE(url.empty());

  ComPtr<IBriscaCtrl> ctrl;
  ASSERT_EQ(CBriscaCtrl::CreateInstance(nullptr, IID_IBriscaCtrl, ctrl.put_void()), S_OK);
  std::vector<LONG> ids;
  for (int i = 0; i < kClients; ++i) {
    const Bstr u(url), none("");
    LONG id = 0, r = -1;
    ASSERT_EQ(ctrl->AddEx(u.get(), none.get(), none.get(), 1, &id), S_OK);
    ASSERT_GT(id, 0);
    ASSERT_EQ(ctrl->RegisterReader(id, 1, &r), S_OK);
    ASSERT_EQ(r, 0);
    ids.push_back(id);
  }

  std::vector<size_t> frames(ids.size(), 0);
  std::vector<uint8_t> buf(4 << 20);
  const auto allThere = [&] { return std::all_of(frames.begin(), frames.end(), [](size_t n) { return n >= kFramesEach; }); };
  const uint64_t end = brisca::GetTickCount64() + kWaitMs;
  // A stream that falls short ends the loop at the deadline, and the check below then names it.
  while (!allThere() && brisca::GetTickCount64() < end) {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    for (size_t i = 0; i < ids.size(); ++i) {
      for (;;) {
        // Both sizes go in as capacities and come back as lengths, so each read sets them again.
        LONG size = static_cast<LONG>(buf.size()), extraSize = 16, r = -1;
        uint8_t extra[16] = {};
        ctrl->ReadOneVideoFrame(ids[i], 1, buf.data(), &size, extra, &extraSize, &r);
        if (r != 0) break;
        ++frames[i];
      }
    }
    WaitMessageTimeout(20);
  }
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_GE(frames[i], kFramesEach) << "stream " << ids[i];
  EXPECT_EQ(cam.CountLines("request PLAY " + std::string(GetParam())), kClients);

  LONG r = 0;
  ctrl->StopAll(&r);
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

// GoogleTest does not allow a slash in a test name, so the first character is skipped: "/h264"
// becomes "h264".
INSTANTIATE_TEST_SUITE_P(Mounts, RtspManyClients, ::testing::Values("/file", "/h264"),
                         [](const auto& info) { return std::string(info.param + 1); });

}  // namespace
