// Media-configuration blocks handed to the host with MediaRecv (types 0, 1 and 17).
// Integers are little-endian; texts are NUL-terminated and zero-filled.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t kMediaCodecNameSize = 256;
constexpr size_t kMediaVideoConfigSize = 256;
constexpr size_t kMediaBothLabelSize = 32;

// MediaRecv type 0.
struct MEDIA_CONFIG_VIDEO {
  char szCodecName[kMediaCodecNameSize];
  uint32_t nWidth;
  uint32_t nHeight;
  uint32_t nReserved;
  uint32_t nFrameRate;
  uint32_t nBitRate;
  uint8_t byConfig[kMediaVideoConfigSize];
  uint32_t nConfigLen;  // bytes used in byConfig
};

// MediaRecv type 1.
struct MEDIA_CONFIG_AUDIO {
  char szCodecName[kMediaCodecNameSize];
  uint32_t nSampleRate;
  uint32_t nBitsPerSample;
  uint32_t nChannels;
  uint32_t nSampleSize;  // 8, or 16 for the default of an unreadable RTSP audio configuration
  uint32_t nBitRate;     // bits per second
};

// MediaRecv type 17.
struct MEDIA_CONFIG_BOTH {
  char szLabel[kMediaBothLabelSize];  // always "VarnelH264"
  uint16_t bVideo;                    // 1 once the video block was filled
  uint16_t bAudio;                    // 1 once the audio block was filled
  MEDIA_CONFIG_VIDEO video;
  MEDIA_CONFIG_AUDIO audio;
};

static_assert(sizeof(MEDIA_CONFIG_VIDEO) == 536);
static_assert(offsetof(MEDIA_CONFIG_VIDEO, szCodecName) == 0);
static_assert(offsetof(MEDIA_CONFIG_VIDEO, nWidth) == 256);
static_assert(offsetof(MEDIA_CONFIG_VIDEO, nHeight) == 260);
static_assert(offsetof(MEDIA_CONFIG_VIDEO, nReserved) == 264);
static_assert(offsetof(MEDIA_CONFIG_VIDEO, nFrameRate) == 268);
static_assert(offsetof(MEDIA_CONFIG_VIDEO, nBitRate) == 272);
static_assert(offsetof(MEDIA_CONFIG_VIDEO, byConfig) == 276);
static_assert(offsetof(MEDIA_CONFIG_VIDEO, nConfigLen) == 532);

static_assert(sizeof(MEDIA_CONFIG_AUDIO) == 276);
static_assert(offsetof(MEDIA_CONFIG_AUDIO, szCodecName) == 0);
static_assert(offsetof(MEDIA_CONFIG_AUDIO, nSampleRate) == 256);
static_assert(offsetof(MEDIA_CONFIG_AUDIO, nBitsPerSample) == 260);
static_assert(offsetof(MEDIA_CONFIG_AUDIO, nChannels) == 264);
static_assert(offsetof(MEDIA_CONFIG_AUDIO, nSampleSize) == 268);
static_assert(offsetof(MEDIA_CONFIG_AUDIO, nBitRate) == 272);

static_assert(sizeof(MEDIA_CONFIG_BOTH) == 848);
static_assert(offsetof(MEDIA_CONFIG_BOTH, szLabel) == 0);
static_assert(offsetof(MEDIA_CONFIG_BOTH, bVideo) == 32);
static_assert(offsetof(MEDIA_CONFIG_BOTH, bAudio) == 34);
static_assert(offsetof(MEDIA_CONFIG_BOTH, video) == 36);
static_assert(offsetof(MEDIA_CONFIG_BOTH, audio) == 572);
