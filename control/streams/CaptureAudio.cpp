/*
 * Captures PCM from the audio device on a thread and hands it to the handler block by block. Init
 * opens the device and must succeed before Start, which sizes the block, starts the device and
 * then the thread. The source and the block buffer are shared with the thread without a lock, so
 * each path that replaces them ends the thread first. The handler is called on the capture thread.
 */
#include "control/streams/CaptureAudio.h"

#include <chrono>
#include <thread>

#include "control/streams/TalkbackParams.h"
#include "control/util/debug_util.h"

CCaptureAudio::CCaptureAudio(CAudioFrameHandler* handler) : m_pHandler(handler) { SetName("CCaptureAudio"); }

CCaptureAudio::~CCaptureAudio() {
  Kill(-1);
  Release();
}

int32_t CCaptureAudio::Init(uint32_t audioType, uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels) {
  Kill(-1);  // the device is not changed under a running capture
  m_bCapturing = false;
  m_dwAudioType = audioType;
  m_dwSampleRate = sampleRate;
  m_dwBitsPerSample = bitsPerSample;
  m_dwChannels = channels;
  // The earlier source is closed before the next is opened, so the two never hold the device
  // together.
  m_pSource.reset();
  std::string error;
  m_pSource = brisca::OpenAudioCaptureSource(&error);
  if (!m_pSource) {
    BSC_LOG(this, "CCaptureAudio::Init(): open capture device %s failed: %s",
            brisca::GetAudioCaptureSettings().device.c_str(), error.c_str());
    return kCaptureInitFailed;
  }
  m_format.sampleRate = sampleRate;
  m_format.channels = channels;
  m_format.bitsPerSample = bitsPerSample;
  return 0;
}

int32_t CCaptureAudio::CreateCaptureBuffer() {
  if (!m_pSource) return kCaptureNoDevice;
  const uint32_t align = m_format.BlockAlign();
  m_dwNotifySize = m_dwAudioType == kTalkbackAudioAac ? kAacBlockBytes : kG711BlockBytes;
  // The block is rounded down to whole sample frames so that none is split between two blocks:
  // with an alignment of 6, 2048 becomes 2046. An alignment of 0 skips the division and is refused
  // below.
  if (align) m_dwNotifySize -= m_dwNotifySize % align;
  BSC_LOG(this, "CCaptureAudio::CreateCaptureBuffer: m_dwNotifySize=%ld", static_cast<long>(m_dwNotifySize));
  if (align == 0 || m_dwNotifySize == 0 || m_pSource->Configure(m_format, m_dwNotifySize, kBlockCount) != 0) {
    BSC_LOG(this, "CCaptureAudio::CreateCaptureBuffer: capture buffer failed: %s", m_pSource->LastError().c_str());
    return kCaptureBufferFailed;
  }
  m_dwCapBufferSize = kBlockCount * m_dwNotifySize;
  m_block.assign(m_dwNotifySize, 0);
  return 0;
}

int32_t CCaptureAudio::Start(int32_t on, CAudioFrameHandler* handler) {
  if (!on) {
    m_bCapturing = false;
    // The thread ends before the device stops, so no read is in progress when it does.
    Kill(-1);
    if (m_pSource) m_pSource->Stop();
    return 0;
  }
  Kill(-1);  // an earlier capture ends before the buffer changes
  if (handler) m_pHandler = handler;
  const int32_t rc = CreateCaptureBuffer();
  if (rc != 0) return rc;
  if (m_pSource->Start() != 0) {
    BSC_LOG(this, "CCaptureAudio::Start: start capture failed: %s", m_pSource->LastError().c_str());
    return kCaptureStartFailed;
  }
  // Set before the thread starts, because the thread may clear the flag at once on a failure, and
  // a later store here would hide that.
  m_bCapturing = true;
  const int32_t started = CThreadClass::Start();
  if (started != 0) {
    m_bCapturing = false;
    m_pSource->Stop();
  }
  return started;
}

void CCaptureAudio::Release() {
  if (m_pSource) m_pSource->Stop();
  m_pSource.reset();
  m_bCapturing = false;
}

int32_t CCaptureAudio::RecordCapturedData() {
  if (!m_pSource || m_block.empty()) {
    BSC_LOG(this, "CCaptureAudio::RecordCapturedData():m_pCapBuf is null. return -1");
    return -1;
  }
  const int n = m_pSource->ReadBlock(m_block.data(), kWaitSliceMs);
  if (n < 0) {
    BSC_LOG(this, "CCaptureAudio::RecordCapturedData(): capture failed: %s. return -2",
            m_pSource->LastError().c_str());
    return -2;
  }
  // An empty wait is not an error: the loop just looks at the stop flag again, about every 100 ms
  // on a silent device.
  if (n == 0) return -3;
  if (m_pHandler) m_pHandler->OnAudioFrame(m_block.data(), static_cast<uint32_t>(n));
  return 0;
}

int32_t CCaptureAudio::Thread() {
  while (IsRunning()) {
    const int32_t rc = RecordCapturedData();
    if (rc == -3) continue;
    if (rc < 0) {
      BSC_LOG(this, "Error handling DirectSound notifications.");
      m_bCapturing = false;
      if (m_pHandler) m_pHandler->OnAudioEvent(AUDIO_EVENT_CAPTURE_FAILED, 0);
      if (rc == -1) break;  // nothing to capture from
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));  // a failing device is not spun on
    }
  }
  // Reached both after a stop and after the loop gave up for lack of a source, so the handler gets
  // the end event either way.
  if (m_pHandler) m_pHandler->OnAudioEvent(AUDIO_EVENT_CAPTURE_ENDED, 0);
  return 0;
}
