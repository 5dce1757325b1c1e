// Presentation times of one RTSP connection, in wall-clock milliseconds: the wall clock at the
// connection's first packet (or the sender's real time once its reports give it) plus the
// packet's time stamp in milliseconds.
#pragma once
#include <cstdint>
#include <vector>

class CRtspPresentationClock {
 public:
  static constexpr int64_t kNoValue = INT64_MIN;

  // stream: the packet's stream; ptsMs and dtsMs: its time stamps in ms (kNoValue when it has
  // none); realtimeMs: the sender's real time at stamp 0 (kNoValue while unknown); nowMs: the
  // wall clock. A packet without either stamp gets the previous time of its stream (the first
  // one the wall clock at the connection's first packet).
  double Stamp(int stream, int64_t ptsMs, int64_t dtsMs, int64_t realtimeMs, int64_t nowMs) {
    if (stream < 0) stream = 0;
    if (m_nFirstWallMs == kNoValue) m_nFirstWallMs = nowMs;
    if (static_cast<size_t>(stream) >= m_last.size())
      m_last.resize(static_cast<size_t>(stream) + 1, static_cast<double>(m_nFirstWallMs));
    const int64_t offset = ptsMs != kNoValue ? ptsMs : dtsMs;
    if (offset == kNoValue) return m_last[static_cast<size_t>(stream)];
    const int64_t base = realtimeMs != kNoValue ? realtimeMs : m_nFirstWallMs;
    const double t = static_cast<double>(base + offset);
    m_last[static_cast<size_t>(stream)] = t;
    return t;
  }

 private:
  int64_t m_nFirstWallMs = kNoValue;
  std::vector<double> m_last;
};
