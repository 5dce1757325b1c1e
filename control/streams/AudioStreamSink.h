// Passes the audio frames of an RTSP stream into the stream's audio ring.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "control/streams/MediaSinkTarget.h"

class CAudioStreamSink {
 public:
  static std::unique_ptr<CAudioStreamSink> createNew(const MediaSinkTarget& target, uint32_t streamId);
  CAudioStreamSink(const CAudioStreamSink&) = delete;
  CAudioStreamSink& operator=(const CAudioStreamSink&) = delete;

  // Stamps the last audio tick and writes the frame with flag 1.
  void afterGettingFrame(const uint8_t* data, size_t size, double timestampMs);

  uint32_t GetStreamId() const { return m_nStreamId; }

 private:
  CAudioStreamSink(const MediaSinkTarget& target, uint32_t streamId) : m_target(target), m_nStreamId(streamId) {}

  MediaSinkTarget m_target;
  uint32_t m_nStreamId;
};
