// CCaptureAudio: the talk-back capture thread. It captures PCM from the capture device of the
// audio settings and hands it, one block at a time, to its frame handler.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "control/streams/AudioFrameHandler.h"
#include "control/util/ThreadClass.h"
#include "platform/audio.h"

// Results of CCaptureAudio's set-up below 0.
enum : int32_t {
  kCaptureNoDevice = -1023488,       // no capture object: Init did not open the device
  kCaptureBufferFailed = -1023489,   // the device takes no such format or block size
  kCaptureNotifyFailed = -1023487,
  kCaptureStartFailed = -9000000,
  kCaptureInitFailed = -9000001,     // Init could not open the device
};

class CCaptureAudio : public CThreadClass {
 public:
  static constexpr uint32_t kBlockCount = 16;
  static constexpr uint32_t kAacBlockBytes = 4096;
  static constexpr uint32_t kG711BlockBytes = 2048;
  static constexpr int32_t kWaitSliceMs = 100;  // longest wait before the stop is looked at

  // handler: not owned; must outlive the thread.
  explicit CCaptureAudio(CAudioFrameHandler* handler);
  ~CCaptureAudio() override;

  // Keeps the parameters, opens the capture device (closing an earlier one) and fills the PCM
  // format. 0, or kCaptureInitFailed.
  int32_t Init(uint32_t audioType, uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels);
  // on: sets up the capture buffer, starts capturing and starts the thread; off: stops the
  // thread and waits for it. 0 or a negative code.
  int32_t Start(int32_t on, CAudioFrameHandler* handler);
  // Block size and ring for the format. 0, kCaptureNoDevice or kCaptureBufferFailed.
  int32_t CreateCaptureBuffer();
  // Closes the device and clears the capture flag.
  void Release();

  int32_t Thread() override;
  using CThreadClass::Start;

  bool IsCapturing() const { return m_bCapturing.load(); }
  uint32_t NotifySize() const { return m_dwNotifySize; }
  const brisca::AudioCaptureFormat& Format() const { return m_format; }

 private:
  // Hands one captured block to the handler: 0, -1 no device, -2 the capture step failed,
  // -3 nothing came within the wait.
  int32_t RecordCapturedData();

  std::atomic<bool> m_bCapturing{false};
  uint32_t m_dwAudioType = 0;
  uint32_t m_dwSampleRate = 0;
  uint32_t m_dwBitsPerSample = 0;
  uint32_t m_dwChannels = 0;
  std::unique_ptr<brisca::IAudioCaptureSource> m_pSource;
  brisca::AudioCaptureFormat m_format;
  uint32_t m_dwCapBufferSize = 0;
  uint32_t m_dwNotifySize = 0;
  std::vector<uint8_t> m_block;
  CAudioFrameHandler* m_pHandler;
};
