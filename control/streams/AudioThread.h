// CAudioThread: the talk-back encoder and sender. Captured PCM comes in through the frame
// handler into a ring; the thread encodes it as G.711 mu-law or AAC and queues the packets for
// the stream's own link or sends them as RTP.
#pragma once
#include <cstdint>
#include <memory>

#include "control/streams/AudioFrameHandler.h"
#include "control/streams/AudioSendQueue.h"
#include "control/streams/TalkbackParams.h"
#include "control/util/Ringbuffer.h"
#include "control/util/ThreadClass.h"

class CAacEncoder;
class CRtpSender;

class CAudioThread : public CThreadClass, public CAudioFrameHandler {
 public:
  static constexpr int32_t kRingSlots = 30;
  static constexpr uint32_t kPcmBufferSize = 102400;
  static constexpr uint32_t kMaxFrameSize = 32768;     // frames this large or larger are skipped
  static constexpr uint32_t kG711BlockBytes = 2048;    // 1024 samples in, 1024 codes out
  static constexpr uint8_t kRtpPayloadType = 64;
  static constexpr int32_t kTrimIntervalMs = 500;
  static constexpr int32_t kTrimAbove = 10;            // frames waiting before a trim ...
  static constexpr int32_t kTrimKeep = 5;              // ... and the newest kept
  static constexpr int32_t kIdlePauseMs = 100;
  static constexpr int32_t kRtpRetryMs = 1000;

  // queue: where packets for the stream's own link go (not owned; may be null when only RTP
  // is used).
  explicit CAudioThread(IAudioSendQueue* queue);
  ~CAudioThread() override;

  // Checks what the device granted (a refusal of CheckTalkbackParams is given back and nothing
  // starts), keeps a copy and starts the thread. 0, -1 while the thread runs, or -2.
  int32_t StartTalkback(const TalkbackParams& params);

  // Writes the frame into the ring (flag 1, the tick count as timestamp) while the thread runs.
  int32_t OnAudioFrame(const uint8_t* data, uint32_t size) override;
  // Stops the thread without waiting.
  int32_t OnAudioEvent(int32_t code, int32_t param) override;

  int32_t Thread() override;

  // Frames waiting in the ring.
  int32_t QueuedFrames() { return m_ring.GetCount(); }

 private:
  bool Pause(int32_t ms);
  bool OpenRtp(CRtpSender& rtp);
  void Emit(CRtpSender* rtp, const uint8_t* data, uint32_t size, uint32_t samples, uint32_t tick,
            const char* failureText);
  void EncodeG711(CRtpSender* rtp, const uint8_t* pcm, uint32_t size, uint32_t tick);
  void EncodeAac(CAacEncoder& aac, CRtpSender* rtp, const uint8_t* pcm, uint32_t size, uint32_t tick);
  void TrimBacklog(uint8_t* pcm);

  IAudioSendQueue* m_pQueue;
  CRingBuffer m_ring{kRingSlots};
  uint32_t m_dwPacketCounter = 0;
  uint32_t m_dwSequence = 0;
  TalkbackParams m_params;  // set before the thread starts, read by it
};
