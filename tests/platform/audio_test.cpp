/*
 * Checks the synthetic capture source and the way a capture source is chosen. A source goes
 * through Configure, Start and ReadBlock in that order, and the first test also calls Start and
 * ReadBlock too early to see -1. The settings outlast a single test, so the last one puts the
 * default back.
 */
#include "platform/audio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

TEST(SyntheticCaptureSource, GivesWholeBlocksOfATone) {
  auto src = brisca::CreateSyntheticCaptureSource(1000.0, false);
  std::vector<uint8_t> block(2048);
  EXPECT_EQ(src->Start(), -1);  // not configured
  // 2047 bytes can't hold whole 16-bit samples.
  EXPECT_EQ(src->Configure({8000, 1, 16}, 2047, 16), -1);
  EXPECT_EQ(src->Configure({8000, 1, 24}, 2048, 16), -1);
  ASSERT_EQ(src->Configure({8000, 1, 16}, 2048, 16), 0);
  EXPECT_EQ(src->ReadBlock(block.data(), 0), -1);  // not started
  ASSERT_EQ(src->Start(), 0);
  ASSERT_EQ(src->ReadBlock(block.data(), 0), 2048);
  // 1 kHz at 8 kHz: the samples repeat every 8, and sample 2 is the crest.
  auto sample = [&](size_t i) { return static_cast<int16_t>(block[2 * i] | (block[2 * i + 1] << 8)); };
  EXPECT_EQ(sample(0), 0);
  EXPECT_EQ(sample(2), 8000);
  for (size_t i = 0; i + 8 < 1024; ++i) ASSERT_EQ(sample(i), sample(i + 8)) << i;
}

TEST(SyntheticCaptureSource, AtRealTimePaceNoBlockIsDueAtOnce) {
  auto src = brisca::CreateSyntheticCaptureSource();
  std::vector<uint8_t> block(4096);
  ASSERT_EQ(src->Configure({8000, 2, 16}, 4096, 16), 0);
  ASSERT_EQ(src->Start(), 0);
  // 4096 bytes of 8 kHz stereo 16-bit sound last 128 ms (4096 / 32000), so nothing is due right
  // after Start.
  EXPECT_EQ(src->ReadBlock(block.data(), 0), 0);
  EXPECT_EQ(src->ReadBlock(block.data(), 10000), 4096);
}

TEST(AudioCaptureSettings, TheFactoryReplacesTheDeviceAndTheDefaultIsDefault) {
  EXPECT_EQ(brisca::GetAudioCaptureSettings().device, "default");
  brisca::AudioCaptureSettings s;
  s.factory = [](std::string*) { return brisca::CreateSyntheticCaptureSource(); };
  brisca::SetAudioCaptureSettings(s);
  std::string error;
  EXPECT_NE(brisca::OpenAudioCaptureSource(&error), nullptr);
  brisca::SetAudioCaptureSettings({});

  // With a missing configuration file ALSA can't open a device, whatever sound hardware the
  // machine has.
  setenv("ALSA_CONFIG_PATH", "/nonexistent/asound.conf", 1);
  EXPECT_EQ(brisca::OpenAlsaCaptureSource("nothing_here", &error), nullptr);
  EXPECT_FALSE(error.empty());
  unsetenv("ALSA_CONFIG_PATH");
}

}  // namespace
