/*
 * Builds the receiving side of one RTSP connection and routes its frames. Begin clears what the
 * last connection left, AddSubsession creates a sink and posts a configuration block for each
 * video or audio medium, and Finish posts the combined block. Deliver then finds the sink by the
 * stream index stored when it was created. An index of -1 means that the medium has no sink.
 */
#include "control/streams/RtspMediaSetup.h"

#include <new>

#include "control/include/brisca/BriscaEvents.h"
#include "control/streams/MediaConfigFill.h"
#include "control/util/debug_scrub.h"
#include "control/util/debug_util.h"
#include "platform/tick.h"

CRtspMediaSetup::CRtspMediaSetup(const RtspMediaTargets& targets, uint32_t streamId, std::string_view label,
                                 MediaConfigPoster poster, const MediaSinkTimings& timings)
    : m_targets(targets), m_nStreamId(streamId), m_strLabel(label), m_poster(std::move(poster)), m_timings(timings) {
  // The label goes into log lines, so it is scrubbed in its own buffer and cut to the length the
  // scrub returns.
  m_strLabel.resize(DebugScrubCredentials(m_strLabel.data(), m_strLabel.size()));
  ResetBothConfig(&m_both);
}

void CRtspMediaSetup::Begin() {
  CloseSinks();
  m_video = {};
  m_audio = {};
  ResetBothConfig(&m_both);
}

bool CRtspMediaSetup::AddSubsession(int streamIndex, const SdpMedium& medium) {
  if (medium.medium == "video") {
    AddVideo(streamIndex, medium);
    return true;
  }
  if (medium.medium == "audio") {
    AddAudio(streamIndex, medium);
    return true;
  }
  return false;
}

// The old sink goes first, and the index is set only once the new one exists. If createNew runs
// out of memory, Deliver refuses this stream's frames, but the block is still filled and posted,
// and AddSubsession still returns true.
void CRtspMediaSetup::AddVideo(int streamIndex, const SdpMedium& medium) {
  const char* label = m_strLabel.c_str();
  const uint32_t kind = VideoCodecKind(medium.codecName);
  BSC_LOG(this, "%s: video width=%d, height=%d, frame rate=%d\n", label, static_cast<int>(medium.width),
          static_cast<int>(medium.height), static_cast<int>(medium.frameRate));
  m_pVideoSink.reset();
  m_nVideoIndex = -1;
  if (m_targets.video.lastTick) m_targets.video.lastTick->store(brisca::GetTickCount());
  try {
    m_pVideoSink = CVideoStreamSink::createNew(kind, m_targets.video, m_nStreamId, VideoSinkBufferSize(medium.width),
                                               m_strLabel, m_timings);
    m_nVideoIndex = streamIndex;
    m_pVideoSink->SetSdpParameterSets(SdpParameterSets(medium));
  } catch (const std::bad_alloc&) {
    BSC_LOG(this, "%s createNew exception!!!!!!", label);
  }
  FillVideoConfig(medium, label, &m_video);
  m_both.bVideo = 1;
  // The copy in m_both lets Finish post the same values again in the combined block.
  m_both.video = m_video;
  if (m_poster) m_poster(MEDIA_TYPE_VIDEO_CONFIG, &m_video, sizeof m_video);
}

void CRtspMediaSetup::AddAudio(int streamIndex, const SdpMedium& medium) {
  const char* label = m_strLabel.c_str();
  FillAudioConfig(medium, label, &m_audio);
  // As for video, sink and index are cleared together, so a failed creation cannot leave the old
  // index pointing at nothing.
  m_pAudioSink.reset();
  m_nAudioIndex = -1;
  try {
    m_pAudioSink = CAudioStreamSink::createNew(m_targets.audio, m_nStreamId);
    m_nAudioIndex = streamIndex;
  } catch (const std::bad_alloc&) {
    BSC_LOG(this, "%s CAudioStreamSink::createNew exception!!!!!!", label);
  }
  m_both.bAudio = 1;
  m_both.audio = m_audio;
  if (m_poster) m_poster(MEDIA_TYPE_AUDIO_CONFIG, &m_audio, sizeof m_audio);
}

void CRtspMediaSetup::Finish() {
  if ((m_both.bVideo || m_both.bAudio) && m_poster) m_poster(MEDIA_TYPE_BOTH_CONFIG, &m_both, sizeof m_both);
}

bool CRtspMediaSetup::Deliver(int streamIndex, const uint8_t* data, size_t size, double timestampMs) {
  // Negative indexes are turned away first because -1 is the mark for a medium without a stream.
  if (streamIndex < 0) return false;
  if (streamIndex == m_nVideoIndex && m_pVideoSink) {
    m_pVideoSink->addData(data, size, timestampMs);
    return true;
  }
  if (streamIndex == m_nAudioIndex && m_pAudioSink) {
    m_pAudioSink->afterGettingFrame(data, size, timestampMs);
    return true;
  }
  return false;
}

// Calling this again is harmless, and ClearUpEnv and ShutdownStream rely on that when both run for
// one connection.
void CRtspMediaSetup::CloseSinks() {
  m_pVideoSink.reset();
  m_pAudioSink.reset();
  m_nVideoIndex = -1;
  m_nAudioIndex = -1;
}
