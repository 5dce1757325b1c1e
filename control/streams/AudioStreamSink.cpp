/*
 * Forwards received audio frames to the stream's ring. The arrival tick is stamped before the
 * checks, so an empty or oversized frame still counts as a sign of life although it is not
 * written.
 */
#include "control/streams/AudioStreamSink.h"

#include <climits>

#include "control/util/OutputRingBuffer.h"
#include "platform/tick.h"

std::unique_ptr<CAudioStreamSink> CAudioStreamSink::createNew(const MediaSinkTarget& target, uint32_t streamId) {
  return std::unique_ptr<CAudioStreamSink>(new CAudioStreamSink(target, streamId));
}

void CAudioStreamSink::afterGettingFrame(const uint8_t* data, size_t size, double timestampMs) {
  if (m_target.lastTick) m_target.lastTick->store(brisca::GetTickCount());
  if (!m_target.ring || data == nullptr || size == 0 || size > INT32_MAX) return;
  m_target.ring->Write(data, static_cast<int32_t>(size), 1, timestampMs);
}
