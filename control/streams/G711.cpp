/*
 * Packs 16-bit PCM into 8-bit mu-law codes, one sample at a time with no state kept between calls.
 */
#include "control/streams/G711.h"

namespace {
constexpr int kBias = 33;
constexpr int kClip = 8159;  // largest 14-bit magnitude that still fits after the bias
}  // namespace

uint8_t LinearToUlaw(int16_t sample) {
  int value = sample >> 2;  // 14 bits
  uint8_t mask = 0xFF;
  if (value < 0) {
    value = -value;
    mask = 0x7F;
  }
  if (value > kClip) value = kClip;
  value += kBias;
  int segment = 0;
  while (segment < 8 && value > (0x40 << segment) - 1) ++segment;
  // A clipped 8159 becomes 8192, past the last limit of 8191.
  if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  // Sample 1000 gives 250, 283 with the bias, segment 3 and step 1: 0x31, inverted to 0xCE.
  const int code = (segment << 4) | ((value >> (segment + 1)) & 0x0F);
  return static_cast<uint8_t>(code ^ mask);
}

uint32_t G711EncodeUlaw(uint8_t* output, const uint8_t* input, uint32_t inputSize) {
  const uint32_t samples = inputSize / 2;
  for (uint32_t i = 0; i < samples; ++i) {
    const auto s = static_cast<int16_t>(static_cast<uint16_t>(input[2 * i] | (input[2 * i + 1] << 8)));
    output[i] = LinearToUlaw(s);
  }
  return samples;
}
