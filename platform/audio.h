// Audio capture from a PCM device, behind a small source interface, and the process-wide
// choice of the capture device.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brisca {

// Interleaved little-endian linear PCM.
struct AudioCaptureFormat {
  uint32_t sampleRate = 8000;
  uint32_t channels = 1;
  uint32_t bitsPerSample = 16;  // 8 or 16
  uint32_t BlockAlign() const { return bitsPerSample / 8 * channels; }
};

// One capture stream. Configure, Start, then ReadBlock until Stop; one thread uses it.
class IAudioCaptureSource {
 public:
  virtual ~IAudioCaptureSource() = default;
  // Capture in blocks of blockBytes (a multiple of the block alignment) with room for
  // blockCount blocks. 0, or -1 when the device takes no such format.
  virtual int Configure(const AudioCaptureFormat& format, uint32_t blockBytes, uint32_t blockCount) = 0;
  // 0, or -1.
  virtual int Start() = 0;
  // Waits at most timeoutMs for one whole block and copies it to buf (blockBytes long).
  // blockBytes, 0 when none came in time, -1 when a capture step failed (capturing goes on).
  virtual int ReadBlock(uint8_t* buf, int timeoutMs) = 0;
  virtual void Stop() = 0;
  // The device's text for the last failure.
  virtual std::string LastError() const = 0;
};

// Opens the named ALSA PCM for capture; null when it cannot be opened (*error: why).
std::unique_ptr<IAudioCaptureSource> OpenAlsaCaptureSource(const std::string& device, std::string* error);

// A sine tone at toneHz; blocks come at the format's real-time pace, or at once when
// realTime is false.
std::unique_ptr<IAudioCaptureSource> CreateSyntheticCaptureSource(double toneHz = 440.0, bool realTime = true);

using AudioCaptureSourceFactory = std::function<std::unique_ptr<IAudioCaptureSource>(std::string* error)>;

struct AudioCaptureSettings {
  // ALSA PCM name.
  std::string device = "default";
  // Empty: ALSA on device. Tests and hosts without a sound card may give their own.
  AudioCaptureSourceFactory factory;
};

void SetAudioCaptureSettings(const AudioCaptureSettings& settings);
AudioCaptureSettings GetAudioCaptureSettings();

// A source as the settings say; null when it cannot be opened (*error: why).
std::unique_ptr<IAudioCaptureSource> OpenAudioCaptureSource(std::string* error);

}  // namespace brisca
