#include "control/streams/G711.h"

#include <gtest/gtest.h>


namespace {

// The G.711 mu-law expansion, written from the standard's decoding rule: each code stands for
// the middle of its interval.
int UlawToLinear(uint8_t code) {
  const int u = ~code & 0xFF;
  const int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
  return (u & 0x80) ? 0x84 - t : t - 0x84;
}

TEST(G711, CodesOfReferenceSamples) {
  struct Case {
    int16_t sample;
    uint8_t code;
  };
  const Case cases[] = {
      {0, 0xFF},     {-1, 0x7E},     {32767, 0x80},  {-32768, 0x00}, {1, 0xFF},     {4, 0xFE},
      {-4, 0x7E},    {-5, 0x7E},     {124, 0xEF},    {128, 0xEF},    {-132, 0x6F},  {8031, 0xA0},
      {8159, 0x9F},  {8160 * 4, 0x80}, {-8159 * 4, 0x00},
  };
  for (const auto& c : cases) EXPECT_EQ(LinearToUlaw(c.sample), c.code) << c.sample;
}

// The segment decision values of the mu-law table, as 14-bit magnitudes: a magnitude below one
// codes in the segment under it, the value itself in the next.
TEST(G711, SegmentsChangeAtTheDecisionValuesOnBothSides) {
  const int edges[] = {31, 95, 223, 479, 991, 2015, 4063};
  for (int k = 0; k < 7; ++k) {
    for (int sign : {1, -1}) {
      const uint8_t mask = sign > 0 ? 0xFF : 0x7F;
      const auto below = static_cast<int16_t>(sign * (edges[k] - 1) * 4);
      const auto at = static_cast<int16_t>(sign * edges[k] * 4);
      EXPECT_EQ((LinearToUlaw(below) ^ mask) >> 4, k) << below;
      EXPECT_EQ((LinearToUlaw(below) ^ mask) & 0x0F, 15) << below;
      EXPECT_EQ((LinearToUlaw(at) ^ mask) >> 4, k + 1) << at;
      EXPECT_EQ((LinearToUlaw(at) ^ mask) & 0x0F, 0) << at;
    }
  }
}

TEST(G711, EveryCodeRoundTripsThroughItsDecodedValue) {
  for (int code = 0; code < 256; ++code) {
    const int linear = UlawToLinear(static_cast<uint8_t>(code));
    const uint8_t back = LinearToUlaw(static_cast<int16_t>(linear));
    if (code == 0x7F)
      EXPECT_EQ(back, 0xFF);  // negative zero comes back as positive zero
    else
      EXPECT_EQ(back, code) << "linear " << linear;
  }
}

TEST(G711, EncodesLittleEndianSamplesInOrderAndIgnoresAnOddByte) {
  const uint8_t pcm[] = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80, 0x12};
  uint8_t out[8] = {};
  EXPECT_EQ(G711EncodeUlaw(out, pcm, sizeof pcm), 4u);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0x7E);
  EXPECT_EQ(out[2], 0x80);
  EXPECT_EQ(out[3], 0x00);
  EXPECT_EQ(out[4], 0x00);
}

}  // namespace
