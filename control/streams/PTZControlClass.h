// Talk-back state of a stream client: what the device granted, the queue of encoded audio
// packets waiting to be sent, and the send buffer.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "control/streams/Lock.h"

// One encoded audio packet waiting to be sent.
struct AUDIO_SEND_ITEM {
  uint32_t dwLength = 0;
  uint32_t dwTick = 0;  // capture time, ms
  uint16_t wPacketCounter = 0;
  uint32_t dwSequence = 0;
  std::unique_ptr<uint8_t[]> pData;  // dwLength + 2 bytes
};

class CPTZControlClass {
 public:
  static constexpr uint32_t kSendBufferSize = 512000;

  CPTZControlClass() = default;
  CPTZControlClass(const CPTZControlClass&) = delete;
  CPTZControlClass& operator=(const CPTZControlClass&) = delete;
  virtual ~CPTZControlClass();

  // Non-zero while the stream's worker runs.
  virtual int32_t IsConnected() = 0;
  // Sends data on the stream's link; gives the bytes sent.
  virtual int32_t TimedSend(uint32_t sessionId, const uint8_t* data, int32_t length, uint32_t timeoutMs,
                            int32_t flag) = 0;

  // The send buffer, allocated on first use; null when it cannot be had.
  uint8_t* SendBuffer();

 protected:
  uint32_t m_dwSameConnection = 0;  // 1: talk-back audio on the existing connection, 0: RTP
  std::string m_strDeviceAddr;      // the device's address for RTP
  uint32_t m_dwRtpRecvPort = 0;
  uint32_t m_dwAudioType = 0;       // 0 G.711 mu-law, 1 AAC
  uint32_t m_dwSampleRate = 0;
  uint32_t m_dwChannels = 0;
  uint32_t m_dwBitsPerSample = 0;
  std::atomic<uint32_t> m_dwTalkRequested{0};  // set and cleared by the host's thread too
  std::list<std::unique_ptr<AUDIO_SEND_ITEM>> m_sendQueue;  // under m_lock
  CLock m_lock;
  std::unique_ptr<uint8_t[]> m_pSendBuffer;
};
