// Write then Read of one frame through one reader, against two memcpy of the same size.
// Prints one line per frame size: ring size=BYTES pair_ns=N memcpy2_ns=N ratio=R
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control/util/OutputRingBuffer.h"

namespace {

using Clock = std::chrono::steady_clock;

inline void Touch(void* p) { asm volatile("" : : "r"(p) : "memory"); }

// Best nanoseconds per iteration over a few repetitions.
template <typename F>
double BestNs(int iters, F&& body) {
  double best = 1e300;
  for (int rep = 0; rep < 7; ++rep) {
    const auto t0 = Clock::now();
    for (int i = 0; i < iters; ++i) body(i);
    const auto t1 = Clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / iters);
  }
  return best;
}

void Run(int32_t size) {
  const int iters = std::max(200, static_cast<int>((256LL << 20) / size));
  std::vector<uint8_t> src(static_cast<size_t>(size), 0x5A), dst(static_cast<size_t>(size));

  COutputRingBuffer ring(kOutputRingSlotCount);
  ring.RegisterReader(1);
  // Grow every slot, then drain: each Read below gets the frame just written.
  for (int i = 0; i < kOutputRingSlotCount; ++i) ring.Write(src.data(), size, 0, 0);
  uint32_t flag = 0;
  double ts = 0;
  for (int i = 0; i < kOutputRingSlotCount - 1; ++i) ring.Read(1, dst.data(), size, &flag, &ts);

  // The reference copies through as many intermediate buffers as the ring has slots.
  std::vector<std::vector<uint8_t>> mid(kOutputRingSlotCount, std::vector<uint8_t>(static_cast<size_t>(size)));

  const double pair = BestNs(iters, [&](int i) {
    src[0] = static_cast<uint8_t>(i);
    ring.Write(src.data(), size, 1, i);
    if (ring.Read(1, dst.data(), size, &flag, &ts) != size) std::abort();
    Touch(dst.data());
  });
  const double copy2 = BestNs(iters, [&](int i) {
    src[0] = static_cast<uint8_t>(i);
    uint8_t* m = mid[static_cast<size_t>(i) % mid.size()].data();
    std::memcpy(m, src.data(), static_cast<size_t>(size));
    Touch(m);
    std::memcpy(dst.data(), m, static_cast<size_t>(size));
    Touch(dst.data());
  });
  std::printf("ring size=%d pair_ns=%.0f memcpy2_ns=%.0f ratio=%.2f\n", size, pair, copy2, pair / copy2);
}

}  // namespace

int main() {
  for (int32_t size : {1024, 64 * 1024, 1024 * 1024}) Run(size);
  return 0;
}
