// Takes what a stream queued in an output ring, as a host's reader would.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "control/util/OutputRingBuffer.h"

namespace brisca::test {

struct RingFrame {
  std::string data;
  uint32_t flag;
  double ts;
};

// Waits up to waitMs until count frames are queued for reader, then takes them.
inline std::vector<RingFrame> TakeFrames(COutputRingBuffer* ring, int32_t reader, size_t count, int waitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (ring->GetFreeCount() > kOutputRingSlotCount - static_cast<int32_t>(count) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::vector<RingFrame> out;
  std::vector<uint8_t> buf(65536);
  for (size_t i = 0; i < count; ++i) {
    uint32_t flag = 0;
    double ts = 0;
    const int32_t n = ring->Read(reader, buf.data(), static_cast<int32_t>(buf.size()), &flag, &ts);
    if (n < 1) break;
    out.push_back({std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n)), flag, ts});
  }
  return out;
}

inline std::vector<double> Stamps(const std::vector<RingFrame>& frames) {
  std::vector<double> out;
  for (const RingFrame& f : frames) out.push_back(f.ts);
  return out;
}

}  // namespace brisca::test
