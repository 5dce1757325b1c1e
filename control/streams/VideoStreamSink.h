// Turns the video units of an RTSP stream into whole Annex B frames in the stream's video ring.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/streams/MediaSinkTarget.h"

// Codec kinds of a video sink.
enum : uint32_t {
  kVideoCodecOther = 0,  // written as delivered; MPEG-4 key-frame test
  kVideoCodecH264 = 1,
  kVideoCodecH265 = 2,
};

// 1 for "h264"/"H264", 2 for "h265"/"H265"/"H.265", else 0.
uint32_t VideoCodecKind(std::string_view codecName);
// Frame buffer size for a video width from the SDP (0 when unknown).
uint32_t VideoSinkBufferSize(uint32_t width);

class CVideoStreamSink {
 public:
  // label names the stream in log lines (credentials are removed). Throws std::bad_alloc when
  // the buffers cannot be had.
  static std::unique_ptr<CVideoStreamSink> createNew(uint32_t codecKind, const MediaSinkTarget& target,
                                                     uint32_t streamId, uint32_t bufferSize, std::string_view label,
                                                     const MediaSinkTimings& timings = {});
  CVideoStreamSink(const CVideoStreamSink&) = delete;
  CVideoStreamSink& operator=(const CVideoStreamSink&) = delete;

  // One delivered frame: an access unit that begins with a 3- or 4-byte start code, or one bare
  // unit without a start code (H.264, H.265), or an MPEG-4 frame.
  void addData(const uint8_t* data, size_t size, double timestampMs);

  // Keeps a bare VPS, SPS or PPS for a random-access slice that arrives without parameter sets
  // in front of it; other units are ignored.
  void KeepParameterSet(const uint8_t* unit, size_t size);
  // The parameter sets of the SDP (bare units): kept as above, and written in front of the first
  // key frame and of every later one that no in-band parameter sets preceded since the key
  // frame before it.
  void SetSdpParameterSets(const std::vector<std::vector<uint8_t>>& units);

  uint32_t GetCodecKind() const { return m_nCodecKind; }
  uint32_t GetStreamId() const { return m_nStreamId; }
  uint32_t GetBufferSize() const { return m_nBufferSize; }
  size_t GetAssemblyCapacity() const { return m_assembly.capacity(); }

 private:
  CVideoStreamSink(uint32_t codecKind, const MediaSinkTarget& target, uint32_t streamId, uint32_t bufferSize,
                   std::string_view label, const MediaSinkTimings& timings);

  uint32_t UnitType(uint8_t header) const;
  bool IsSkippedType(uint32_t type) const;
  bool IsParameterSetType(uint32_t type) const;
  bool IsRandomAccessType(uint32_t type) const;
  int32_t IsKeyFrame(const uint8_t* frame, size_t size) const;
  void AddStartCodeFrame(const uint8_t* data, size_t size, size_t startCodeLength, double ts);
  void AddBareUnit(const uint8_t* unit, size_t size, double ts);
  bool Append(const uint8_t* unit, size_t size);
  void WriteAssembly(double ts);
  void WriteFrame(const uint8_t* frame, size_t size, double ts);

  uint32_t m_nCodecKind;
  MediaSinkTarget m_target;
  uint32_t m_nStreamId;
  uint32_t m_nBufferSize;
  std::string m_strLabel;
  MediaSinkTimings m_timings;
  uint32_t m_dwLogTime;
  uint32_t m_nFrameCount = 0;
  // Frames whose 3-byte start code becomes a 4-byte one are copied here.
  std::vector<uint8_t> m_frame;
  // Parameter sets waiting for the next slice, each behind a 4-byte start code.
  std::vector<uint8_t> m_assembly;
  // The last parameter sets seen, bare.
  std::vector<uint8_t> m_vps, m_sps, m_pps;
  bool m_bIdrPictureOpen = false;  // an IDR picture was written; its further slices follow alone
  // The SDP's parameter sets, each behind a 4-byte start code, and a key frame with them in front.
  std::vector<uint8_t> m_sdpSets, m_keyWithSets;
  bool m_bSetsSinceKey = false;  // in-band parameter sets since the last key frame
};
