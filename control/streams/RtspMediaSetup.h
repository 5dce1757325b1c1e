// Media set-up of one RTSP connection: a sink per opened video or audio subsession, the three
// MediaRecv blocks, and the order in which they are posted (type 0 or 1 per subsession, then 17).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "control/include/brisca/MediaConfig.h"
#include "control/streams/AudioStreamSink.h"
#include "control/streams/MediaSinkTarget.h"
#include "control/streams/SdpParser.h"
#include "control/streams/VideoStreamSink.h"

// Hands one block to the host (MediaRecv); the block is copied by the poster.
using MediaConfigPoster = std::function<void(uint32_t mediaType, const void* block, uint32_t size)>;

struct RtspMediaTargets {
  MediaSinkTarget video;  // the entry's video ring and dwLastVideoTick
  MediaSinkTarget audio;  // the entry's audio ring and dwLastAudioTick
};

class CRtspMediaSetup {
 public:
  // label prefixes log lines ("ipc[...]"); credentials are removed from it.
  CRtspMediaSetup(const RtspMediaTargets& targets, uint32_t streamId, std::string_view label,
                  MediaConfigPoster poster, const MediaSinkTimings& timings = {});
  CRtspMediaSetup(const CRtspMediaSetup&) = delete;
  CRtspMediaSetup& operator=(const CRtspMediaSetup&) = delete;

  // A new session description: closes the sinks, zeroes the three blocks, writes the label.
  void Begin();
  // One subsession that was set up, opened as stream streamIndex. "video": a video sink (with the
  // SDP's parameter sets kept) and the type-0 block; "audio": an audio sink and the type-1 block;
  // other media are ignored. A later subsession of the same medium replaces the earlier sink.
  // True when a block was posted.
  bool AddSubsession(int streamIndex, const SdpMedium& medium);
  // After the last subsession: posts the type-17 block when a video or audio block was filled.
  void Finish();

  // Hands one frame of stream streamIndex to its sink; false when that stream has none.
  // Video: whole access units (3- or 4-byte start code) or bare units.
  bool Deliver(int streamIndex, const uint8_t* data, size_t size, double timestampMs);

  void CloseSinks();

  CVideoStreamSink* GetVideoSink() const { return m_pVideoSink.get(); }
  CAudioStreamSink* GetAudioSink() const { return m_pAudioSink.get(); }
  int GetVideoStreamIndex() const { return m_nVideoIndex; }
  int GetAudioStreamIndex() const { return m_nAudioIndex; }
  const MEDIA_CONFIG_VIDEO& GetVideoConfig() const { return m_video; }
  const MEDIA_CONFIG_AUDIO& GetAudioConfig() const { return m_audio; }
  const MEDIA_CONFIG_BOTH& GetBothConfig() const { return m_both; }

 private:
  void AddVideo(int streamIndex, const SdpMedium& medium);
  void AddAudio(int streamIndex, const SdpMedium& medium);

  RtspMediaTargets m_targets;
  uint32_t m_nStreamId;
  std::string m_strLabel;
  MediaConfigPoster m_poster;
  MediaSinkTimings m_timings;
  MEDIA_CONFIG_VIDEO m_video{};
  MEDIA_CONFIG_AUDIO m_audio{};
  MEDIA_CONFIG_BOTH m_both{};
  std::unique_ptr<CVideoStreamSink> m_pVideoSink;
  std::unique_ptr<CAudioStreamSink> m_pAudioSink;
  int m_nVideoIndex = -1;
  int m_nAudioIndex = -1;
};
