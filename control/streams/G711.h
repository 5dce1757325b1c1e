// G.711 mu-law encoding of 16-bit linear PCM.
#pragma once
#include <cstdint>

// The code of one sample: its 14-bit magnitude plus a bias of 33, coded by segment.
uint8_t LinearToUlaw(int16_t sample);

// One code byte per sample, in sample order, for inputSize bytes of little-endian 16-bit PCM
// (an odd last byte is ignored). Gives the bytes written: inputSize / 2.
uint32_t G711EncodeUlaw(uint8_t* output, const uint8_t* input, uint32_t inputSize);
