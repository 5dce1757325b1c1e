// Per-thread linear congruential generator with the classic MSVC constants:
// values 0..32767, seeded per thread (seed 1 until srand).
#pragma once
#include <cstdint>

namespace brisca {
constexpr int kMsvcRandMax = 32767;
void MsvcSrand(uint32_t seed);
int MsvcRand();
}  // namespace brisca
