/*
 * Normalizes H.264 and H.265 input to frames with 4-byte start codes, flags key frames and writes
 * the result to the target's ring; for other codecs only the key test is applied. addData is the
 * entry point and hands each buffer either to AddStartCodeFrame, which trims and fixes whole
 * access units, or to AddBareUnit, which gathers single units in m_assembly until a slice
 * completes them. Both paths end in WriteFrame, which may put the SDP's parameter sets in front of
 * a key frame. The member buffers are reused from call to call without a lock, so calls on one
 * sink must not overlap.
 */
#include "control/streams/VideoStreamSink.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "control/streams/Streamer.h"
#include "control/util/OutputRingBuffer.h"
#include "control/util/debug_scrub.h"
#include "control/util/debug_util.h"
#include "platform/tick.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
// Parameter sets that make the assembly larger than this are written at once.
constexpr size_t kAssemblyWriteThreshold = 256;

// 4 for 00 00 00 01, 3 for 00 00 01, else 0.
size_t StartCodeLength(const uint8_t* d, size_t n) {
  if (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) return 4;
  if (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) return 3;
  return 0;
}

// Offset of the next 00 00 01 in d[from..n), or n.
size_t FindStartCode(const uint8_t* d, size_t n, size_t from) {
  for (size_t i = from; i + 3 <= n; ++i) {
    // A byte above 1 at i + 2 cannot belong to any 00 00 01, which rules out starts at i, i + 1
    // and i + 2; together with the loop's own ++i the scan moves on 3 bytes.
    if (d[i + 2] > 1) {
      i += 2;
    } else if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      return i;
    }
  }
  return n;
}

// Offset of the first 00 00 01 B6 in d[0..n), or n.
size_t FindVop(const uint8_t* d, size_t n) {
  for (size_t i = FindStartCode(d, n, 0); i < n; i = FindStartCode(d, n, i + 3)) {
    // A start code that ends the buffer has no type byte behind it and cannot match.
    if (i + 3 < n && d[i + 3] == 0xB6) return i;
  }
  return n;
}

}  // namespace

uint32_t VideoCodecKind(std::string_view name) {
  if (name == "h264" || name == "H264") return kVideoCodecH264;
  if (name == "h265" || name == "H265" || name == "H.265") return kVideoCodecH265;
  return kVideoCodecOther;
}

// The ranges are tested from the widest down: 1920 gives 3145728, 704 falls through to 1024000,
// and an unknown width of 0 gives 614400.
uint32_t VideoSinkBufferSize(uint32_t width) {
  if (width >= 3840) return 6291456;
  if (width >= 2048) return 4194304;
  if (width >= 1080) return 3145728;
  if (width >= 720) return 2097152;
  if (width < 353) return 614400;
  return 1024000;
}

std::unique_ptr<CVideoStreamSink> CVideoStreamSink::createNew(uint32_t codecKind, const MediaSinkTarget& target,
                                                              uint32_t streamId, uint32_t bufferSize,
                                                              std::string_view label,
                                                              const MediaSinkTimings& timings) {
  return std::unique_ptr<CVideoStreamSink>(
      new CVideoStreamSink(codecKind, target, streamId, bufferSize, label, timings));
}

CVideoStreamSink::CVideoStreamSink(uint32_t codecKind, const MediaSinkTarget& target, uint32_t streamId,
                                   uint32_t bufferSize, std::string_view label, const MediaSinkTimings& timings)
    : m_nCodecKind(codecKind),
      m_target(target),
      m_nStreamId(streamId),
      m_nBufferSize(bufferSize),
      m_strLabel(label),
      m_timings(timings),
      m_dwLogTime(brisca::GetTickCount()) {
  // The scrub edits the string in place and returns the length that remains.
  m_strLabel.resize(DebugScrubCredentials(m_strLabel.data(), m_strLabel.size()));
  // Reserving here lets frames up to bufferSize go through later without an allocation.
  m_frame.reserve(bufferSize);
  m_assembly.reserve(bufferSize);
}

uint32_t CVideoStreamSink::UnitType(uint8_t header) const {
  // H.264 keeps the type in the low 5 bits (0x67 gives 7, an SPS); H.265 keeps it in the 6 bits
  // above the lowest one (0x42 >> 1 gives 33, also an SPS).
  return m_nCodecKind == kVideoCodecH265 ? (header >> 1) & 0x3F : header & 0x1F;
}

bool CVideoStreamSink::IsSkippedType(uint32_t type) const {
  // These are the access unit delimiter (35, or 9 in H.264) and SEI (39 and 40, or 6), which a
  // decoder can do without.
  if (m_nCodecKind == kVideoCodecH265) return type == 35 || type == 39 || type == 40;
  return type == 6 || type == 9;
}

bool CVideoStreamSink::IsParameterSetType(uint32_t type) const {
  return m_nCodecKind == kVideoCodecH265 ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
}

bool CVideoStreamSink::IsRandomAccessType(uint32_t type) const {
  // H.265 counts BLA, IDR and CRA pictures, H.264 only IDR slices.
  return m_nCodecKind == kVideoCodecH265 ? (type >= 16 && type <= 21) : type == 5;
}

int32_t CVideoStreamSink::IsKeyFrame(const uint8_t* frame, size_t size) const {
  const int32_t n = static_cast<int32_t>(size);
  return m_nCodecKind == kVideoCodecH265 ? IsH265KeyFrame(frame, n) : IsH264KeyFrame(frame, n);
}

void CVideoStreamSink::addData(const uint8_t* data, size_t size, double timestampMs) {
  if (!m_target.ring && !m_target.lastTick) return;
  const uint32_t now = brisca::GetTickCount();
  // The tick is stored before the ring and the data are checked, so a target without a ring still
  // shows that data arrives.
  if (m_target.lastTick) m_target.lastTick->store(now);
  ++m_nFrameCount;
  // Unsigned subtraction gives the right interval even when the tick counter wraps. The division
  // below cannot be by zero, because elapsed is above the log interval there; 250 frames in 10000
  // ms log a rate of 25.
  const uint32_t elapsed = now - m_dwLogTime;
  if (elapsed > m_timings.frameRateLogMs) {
    BSC_LOG(this, "%s frame count=%d in %d seconds,frame rate=%d", m_strLabel.c_str(),
            static_cast<int>(m_nFrameCount), static_cast<int>(elapsed / 1000),
            static_cast<int>(static_cast<uint64_t>(m_nFrameCount) * 1000 / elapsed));
    m_nFrameCount = 0;
    m_dwLogTime = now;
  }
  // The ring takes an int32_t length, and the margin of 8 leaves room for the start code bytes
  // added later.
  if (!m_target.ring || data == nullptr || size == 0 || size > INT32_MAX - 8) return;

  if (m_nCodecKind == kVideoCodecOther) {
    WriteFrame(data, size, timestampMs);
    return;
  }
  const size_t sc = StartCodeLength(data, size);
  if (sc == 0) {
    AddBareUnit(data, size, timestampMs);
  } else {
    AddStartCodeFrame(data, size, sc, timestampMs);
  }
}

void CVideoStreamSink::AddStartCodeFrame(const uint8_t* d, size_t n, size_t sc, double ts) {
  // Leading delimiters and SEI are dropped.
  for (;;) {
    // A start code with no unit behind it is dropped, which also keeps d[sc] in range.
    if (n <= sc) return;
    if (!IsSkippedType(UnitType(d[sc]))) break;
    size_t next = FindStartCode(d, n, sc + 1);
    if (next >= n) return;
    size_t nextLength = 3;
    // FindStartCode reports the 3-byte form, so a zero just in front makes it a 4-byte code. In 00
    // 00 00 01 09 F0 00 00 00 01 65 the hit is at 7, d[6] is 0, and the frame then starts at 6
    // with sc 4.
    if (next > sc + 1 && d[next - 1] == 0) {
      --next;
      nextLength = 4;
    }
    d += next;
    n -= next;
    sc = nextLength;
    if (n < 6) return;
  }
  if (sc == 4) {
    WriteFrame(d, n, ts);
    return;
  }
  // 00 00 01 becomes 00 00 00 01.
  if (m_frame.size() < n + 1) {
    try {
      m_frame.resize(n + 1);
    } catch (const std::bad_alloc&) {
      BSC_LOG(this, "out off momory,error in vicdeo stream sink!");
      return;
    }
  }
  m_frame[0] = 0;
  std::memcpy(m_frame.data() + 1, d, n);
  WriteFrame(m_frame.data(), n + 1, ts);
}

void CVideoStreamSink::KeepParameterSet(const uint8_t* unit, size_t size) {
  if (unit == nullptr || size == 0) return;
  const uint32_t type = UnitType(unit[0]);
  const bool h265 = m_nCodecKind == kVideoCodecH265;
  // slot stays null for units that are not parameter sets, and for type 32 in H.264, which has no
  // VPS.
  std::vector<uint8_t>* slot = nullptr;
  if (h265 ? type == 32 : false) slot = &m_vps;
  if (h265 ? type == 33 : type == 7) slot = &m_sps;
  if (h265 ? type == 34 : type == 8) slot = &m_pps;
  if (slot) slot->assign(unit, unit + size);
}

void CVideoStreamSink::SetSdpParameterSets(const std::vector<std::vector<uint8_t>>& units) {
  // Only the SDP block is rebuilt; a kept m_vps, m_sps or m_pps stays until a new one of its type
  // replaces it.
  m_sdpSets.clear();
  for (const auto& unit : units) {
    if (unit.empty() || !IsParameterSetType(UnitType(unit[0]))) continue;
    KeepParameterSet(unit.data(), unit.size());
    m_sdpSets.insert(m_sdpSets.end(), kStartCode, kStartCode + sizeof kStartCode);
    m_sdpSets.insert(m_sdpSets.end(), unit.begin(), unit.end());
  }
}

void CVideoStreamSink::AddBareUnit(const uint8_t* u, size_t n, double ts) {
  const bool h265 = m_nCodecKind == kVideoCodecH265;
  const uint32_t type = UnitType(u[0]);
  const bool isSps = h265 ? type == 33 : type == 7;
  const bool isPps = h265 ? type == 34 : type == 8;
  const bool isIdr = IsRandomAccessType(type);
  if (IsSkippedType(type)) return;

  if (isSps) {
    KeepParameterSet(u, n);
    // An SPS starts a new assembly: sets still waiting are discarded, and later slices of the
    // previous picture no longer count as its continuation.
    m_bIdrPictureOpen = false;
    m_assembly.clear();
    // With an SPS of 30 bytes and a PPS of 5 the assembly holds 34 + 9 = 43 bytes and waits for
    // the slice.
    if (Append(u, n) && m_assembly.size() > kAssemblyWriteThreshold) WriteAssembly(ts);
    return;
  }
  if (isPps) {
    KeepParameterSet(u, n);
    // Without an SPS waiting, the PPS is only kept; the next first slice then brings the kept sets
    // along.
    if (m_assembly.empty()) return;
    if (Append(u, n) && m_assembly.size() > kAssemblyWriteThreshold) WriteAssembly(ts);
    return;
  }
  if (isIdr) {
    // The first slice of a picture has first_mb_in_slice 0 (H.264) or
    // first_slice_segment_in_pic_flag 1 (H.265): the top bit after the unit header.
    const size_t header = h265 ? 2 : 1;
    const bool firstSlice = n > header && (u[header] & 0x80) != 0;
    // An empty assembly means that no sets wait in front of this slice. A first slice then gets
    // the kept ones, and needs both SPS and PPS; a later slice passes only if its picture was
    // opened, so a picture whose first slice was lost is not written in part.
    if (m_assembly.empty()) {
      if (firstSlice) {
        if (m_sps.empty() || m_pps.empty()) return;
        if (h265 && !m_vps.empty() && !Append(m_vps.data(), m_vps.size())) return;
        if (!Append(m_sps.data(), m_sps.size()) || !Append(m_pps.data(), m_pps.size())) {
          // Clearing keeps a half-built group of sets from ending up in front of a later unit.
          m_assembly.clear();
          return;
        }
      } else if (!m_bIdrPictureOpen) {
        return;
      }
    }
    if (!Append(u, n)) return;
    WriteAssembly(ts);
    m_bIdrPictureOpen = true;
    return;
  }
  // Any other unit (a VPS included) is a frame of its own.
  KeepParameterSet(u, n);
  m_bIdrPictureOpen = false;
  // Waiting sets are discarded here, but their copies in m_sps and m_pps remain for the next
  // random-access slice.
  m_assembly.clear();
  if (Append(u, n)) WriteAssembly(ts);
}

bool CVideoStreamSink::Append(const uint8_t* unit, size_t size) {
  const size_t needed = m_assembly.size() + sizeof kStartCode + size;
  if (needed > m_assembly.capacity()) {
    try {
      // Rounds to whole KiB with at least 5120 bytes to spare: needed 2000 gives 8143 / 1024 = 7,
      // so 7168 bytes. If this throws, the assembly is unchanged, and after it the two inserts
      // need no allocation.
      m_assembly.reserve((needed + 6143) / 1024 * 1024);
    } catch (const std::bad_alloc&) {
      BSC_LOG(this, "out off momory,error in vicdeo stream sink!");
      return false;
    }
  }
  m_assembly.insert(m_assembly.end(), kStartCode, kStartCode + sizeof kStartCode);
  m_assembly.insert(m_assembly.end(), unit, unit + size);
  return true;
}

void CVideoStreamSink::WriteAssembly(double ts) {
  WriteFrame(m_assembly.data(), m_assembly.size(), ts);
  m_assembly.clear();
}

void CVideoStreamSink::WriteFrame(const uint8_t* frame, size_t size, double ts) {
  if (size > INT32_MAX) return;
  uint32_t key = 0;
  if (m_nCodecKind == kVideoCodecOther) {
    // MPEG-4: the frame's first VOP (00 00 01 B6) is intra when its coding type bits are 00;
    // VOS, VOL or GOV headers may stand in front of it.
    const size_t vop = FindVop(frame, size);
    // If no VOP was found, vop equals size and the test fails. A byte of 0x10 after B6 gives key
    // 1, 0x50 gives 0.
    key = vop + 4 < size && (frame[vop + 4] & 0xC0) == 0;
  } else {
    // The units of the frame: parameter sets, and the first slice of a random-access picture
    // (its top bit after the unit header: first_mb_in_slice 0, first_slice_segment_in_pic_flag).
    const size_t header = m_nCodecKind == kVideoCodecH265 ? 2 : 1;
    bool sets = false, randomAccess = false;
    for (size_t i = FindStartCode(frame, size, 0); i < size; i = FindStartCode(frame, size, i + 3)) {
      if (i + 3 >= size) break;
      const uint32_t type = UnitType(frame[i + 3]);
      sets = sets || IsParameterSetType(type);
      randomAccess = randomAccess ||
                     (IsRandomAccessType(type) && i + 3 + header < size && (frame[i + 3 + header] & 0x80) != 0);
    }
    // This comes before the random-access test, so sets inside the key frame itself also count as
    // preceding it.
    if (sets) m_bSetsSinceKey = true;
    if (randomAccess) {
      // A key frame that no in-band parameter sets preceded gets the SDP's in front.
      if (!m_bSetsSinceKey && !m_sdpSets.empty()) {
        try {
          m_keyWithSets.assign(m_sdpSets.begin(), m_sdpSets.end());
          m_keyWithSets.insert(m_keyWithSets.end(), frame, frame + size);
          if (m_keyWithSets.size() <= INT32_MAX) {
            // frame now points into m_keyWithSets, which stays untouched until the ring has been
            // written; when the allocation fails, the frame goes out without the sets.
            frame = m_keyWithSets.data();
            size = m_keyWithSets.size();
          }
        } catch (const std::bad_alloc&) {
          BSC_LOG(this, "out off momory,error in vicdeo stream sink!");
        }
      }
      m_bSetsSinceKey = false;
    }
    key = static_cast<uint32_t>(IsKeyFrame(frame, size));
  }
  // One short sleep gives the reader a chance to free slots; the frame is written afterwards
  // whether or not any became free.
  if (m_target.ring->GetFreeCount() < 3) usleep(m_timings.backPressureSleepMs * 1000);
  m_target.ring->Write(frame, static_cast<int32_t>(size), key, ts);
}
