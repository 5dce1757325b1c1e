// AAC frames from the encoder, checked by the ffprobe command.
#include "control/streams/AacEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// Makes interleaved 16-bit little-endian PCM with a different sine in each channel: 440 Hz in the
// first, 660 Hz in the second. One second at 44100 Hz in stereo gives 44100 * 2 * 2 = 176400
// bytes.
std::vector<uint8_t> Tone(uint32_t rate, uint32_t channels, double seconds) {
  std::vector<uint8_t> pcm;
  const auto frames = static_cast<size_t>(rate * seconds);
  for (size_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      const auto s = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * (440.0 + 220 * c) * i / rate));
      pcm.push_back(static_cast<uint8_t>(s & 0xFF));
      pcm.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
  }
  return pcm;
}

// Runs ffprobe on the file and splits each "name=value" line at its first '='. Since stderr goes
// into the same pipe, lines without '=' are taken as messages and joined under "error".
std::map<std::string, std::string> Probe(const std::string& path) {
  const std::string cmd = "ffprobe -v error -count_frames -select_streams a:0 -show_entries "
                          "stream=codec_name,profile,sample_rate,channels,nb_read_frames -of default=nw=1 '" +
                          path + "' 2>&1";
  std::map<std::string, std::string> fields;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  // Without a pipe the map stays empty, and the caller's comparison of codec_name then fails.
  if (!p) return fields;
  char line[512];
  while (fgets(line, sizeof line, p.get())) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    const auto eq = l.find('=');
    if (eq != std::string::npos) fields[l.substr(0, eq)] = l.substr(eq + 1);
    else fields["error"] += l;
  }
  return fields;
}

struct Format {
  uint32_t rate;
  uint32_t channels;
};

class AacEncoderProbe : public ::testing::TestWithParam<Format> {};

TEST_P(AacEncoderProbe, AdtsFramesDecodeWithTheRateAndChannels) {
  const Format f = GetParam();
  CAacEncoder enc;
  ASSERT_EQ(enc.Open(f.rate, f.channels), 0);
  // The count is per channel: mono and stereo formats both expect 1024.
  EXPECT_EQ(enc.InputSamples(), 1024u);

  std::string adts;
  int frames = 0;
  uint32_t samples = 0;
  const auto pcm = Tone(f.rate, f.channels, 1.0);
  // Capture-sized pieces, one of them cut inside a sample frame.
  const size_t pieces[] = {4096, 4095, 4097, 1};
  // The four pieces add up to 12289 bytes, an odd number, so the cuts shift by one byte each round
  // and the encoder must carry partial samples between calls.
  size_t off = 0;
  for (int i = 0; off < pcm.size(); ++i) {
    const size_t n = std::min(pieces[i % 4], pcm.size() - off);
    // An ASSERT inside the callback leaves just the callback, not the test; the checks after the
    // loop still run.
    ASSERT_GE(enc.Encode(pcm.data() + off, n, [&](const uint8_t* d, size_t len, uint32_t s) {
      ASSERT_GE(len, kAdtsHeaderSize);
      ASSERT_LE(len, enc.MaxOutputBytes());
      adts.append(reinterpret_cast<const char*>(d), len);
      ++frames;
      samples += s;
    }), 0);
    off += n;
  }
  ASSERT_GT(frames, 0);
  // One second holds f.rate samples per channel, and the last partial block may remain unencoded.
  // At 8000 Hz at most 7 whole blocks of 1024 fit, which is 7168 samples.
  EXPECT_LE(samples, f.rate);

  // The headers: MPEG-2, no CRC, LC, the rate's index, the channels, lengths that tile the file.
  size_t pos = 0;
  int walked = 0;
  // Steps from header to header by the length each one states. Ending exactly at the file's size,
  // after as many steps as there were callbacks, shows that each callback got one whole frame.
  while (pos + kAdtsHeaderSize <= adts.size()) {
    const auto* h = reinterpret_cast<const uint8_t*>(adts.data() + pos);
    ASSERT_EQ(h[0], 0xFF);
    ASSERT_EQ(h[1], 0xF9);
    EXPECT_EQ(h[2] >> 6, 1);
    EXPECT_EQ((h[2] >> 2) & 0x0F, AacSampleRateIndex(f.rate));
    // The channel field spans two bytes: its top bit is the lowest bit of h[2], its other two are
    // the highest bits of h[3].
    EXPECT_EQ(((h[2] & 1) << 2) | (h[3] >> 6), static_cast<int>(f.channels));
    // The 13-bit length counts the header too: 2 bits from h[3], 8 from h[4] and 3 from h[5]. For
    // 200 bytes, h[4] is 25 and the other parts are 0, as 25 * 8 = 200.
    const size_t len = ((h[3] & 3u) << 11) | (static_cast<size_t>(h[4]) << 3) | (h[5] >> 5);
    // Also keeps the walk going forward, since a length of 0 would repeat the same header forever.
    ASSERT_GE(len, kAdtsHeaderSize);
    pos += len;
    ++walked;
  }
  EXPECT_EQ(pos, adts.size());
  EXPECT_EQ(walked, frames);

  brisca::test::TempDir dir;
  brisca::test::WriteFile(dir / "talk.aac", adts);
  auto probe = Probe(dir / "talk.aac");
  // A missing key reads as an empty string, so this passes when ffprobe printed no message.
  EXPECT_EQ(probe["error"], "");
  EXPECT_EQ(probe["codec_name"], "aac");
  EXPECT_EQ(probe["profile"], "LC");
  EXPECT_EQ(probe["sample_rate"], std::to_string(f.rate));
  EXPECT_EQ(probe["channels"], std::to_string(f.channels));
  EXPECT_EQ(probe["nb_read_frames"], std::to_string(frames));
}

// 96000 and 7350 are the two ends of the rate table, index 0 and index 12.
INSTANTIATE_TEST_SUITE_P(Rates, AacEncoderProbe,
                         ::testing::Values(Format{8000, 1}, Format{16000, 1}, Format{44100, 2}, Format{48000, 2},
                                           Format{7350, 1}, Format{96000, 2}));

// 8001 Hz is not in the rate table, and channel counts on both sides of the accepted 1 and 2 are
// tried. Encode on an encoder that failed to open gives -1.
TEST(AacEncoder, RefusesWhatTheEncoderCannotTake) {
  CAacEncoder enc;
  EXPECT_EQ(enc.Open(8001, 1), -1);
  EXPECT_EQ(enc.Open(8000, 0), -1);
  EXPECT_EQ(enc.Open(8000, 3), -1);
  EXPECT_FALSE(enc.IsOpen());
  EXPECT_EQ(enc.Encode(reinterpret_cast<const uint8_t*>("ab"), 2, [](const uint8_t*, size_t, uint32_t) {}), -1);
  const uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  // The position in this descending list is the index that goes into the ADTS header, for example
  // 8 for 16000 Hz.
  for (int i = 0; i < 13; ++i) EXPECT_EQ(AacSampleRateIndex(rates[i]), i);
}

}  // namespace
