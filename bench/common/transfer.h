// What the transfer benchmarks share: the checked byte stream, the seeded
// receipt loss, a run's result and the statistics of the printed lines.
#pragma once
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

constexpr double kMB = 1024.0 * 1024.0;

inline double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The expected byte stream: byte at offset i is base[i % kPeriod]. The period
// is prime, so it never lines up with blocks or messages and a misplaced
// block shows. At(off) is valid for kSpan bytes.
class Pattern {
 public:
  static constexpr size_t kPeriod = 1000003;
  static constexpr size_t kSpan = 128 * 1024;
  Pattern() : bytes_(kPeriod + kSpan) {
    std::mt19937 rng(7);
    for (size_t i = 0; i < kPeriod; ++i) bytes_[i] = static_cast<uint8_t>(rng());
    for (size_t i = kPeriod; i < bytes_.size(); ++i) bytes_[i] = bytes_[i - kPeriod];
  }
  const uint8_t* At(uint64_t off) const { return bytes_.data() + off % kPeriod; }

 private:
  std::vector<uint8_t> bytes_;
};

inline const Pattern& ThePattern() {
  static const Pattern pattern;
  return pattern;
}

// Drops a datagram on receipt with the given chance, from a seeded stream.
class Dropper {
 public:
  Dropper(double rate, uint32_t seed) : rate_(rate), rng_(seed) {}
  bool Drop() { return rate_ > 0 && dist_(rng_) < rate_; }

 private:
  double rate_;
  std::mt19937 rng_;
  std::uniform_real_distribution<double> dist_{0.0, 1.0};
};

struct RunResult {
  uint64_t bytes = 0;  // delivered in order and checked
  double seconds = 0;
  double cpu = 0;
  uint64_t resends = 0;  // data datagrams beyond one per block, where a side counts them
  const char* failure = nullptr;
  double MbPerS() const { return seconds > 0 ? static_cast<double>(bytes) / kMB / seconds : 0; }
  double CpuPerMb() const { return bytes > 0 ? cpu / (static_cast<double>(bytes) / kMB) : 0; }
};

// Round trips of an echo: one message out, the same back, one at a time.
struct EchoResult {
  std::vector<double> us;  // each completed and checked round trip
  const char* failure = nullptr;
};

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The nearest-rank percentile (0 < pct <= 100).
inline double Percentile(std::vector<double> v, double pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<size_t>(std::ceil(pct / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

}  // namespace bench
