/*
 * Turns captured PCM into talk-back packets on a thread of its own. The capture side writes frames
 * into the ring; the thread reads them, encodes each as mu-law or AAC, and Emit passes the result
 * either to RTP or to the stream's send queue, as the granted parameters say. The parameters are
 * read without a lock, so they change only while no thread body runs. Waits are cut into short
 * slices so that a stop is noticed quickly.
 */
#include "control/streams/AudioThread.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "control/streams/AacEncoder.h"
#include "control/streams/G711.h"
#include "control/streams/RtpSender.h"
#include "control/util/addAPI.h"
#include "control/util/debug_util.h"
#include "platform/msvc_rand.h"
#include "platform/tick.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

CAudioThread::CAudioThread(IAudioSendQueue* queue) : m_pQueue(queue) { SetName("CAudioThread"); }

// The thread uses the ring and the parameters, so it has to end here, before those members are
// destroyed.
CAudioThread::~CAudioThread() { Kill(-1); }

// The parameters are checked first, so a refusal leaves a running talk-back and its ring
// untouched.
int32_t CAudioThread::StartTalkback(const TalkbackParams& params) {
  const int32_t check = CheckTalkbackParams(params, nullptr);
  if (check != kTalkbackAccepted) return check;
  if (IsRunning()) return Start();  // refused, with the base's log line
  Kill(-1);                         // a body still on its way out ends before the copy changes
  m_params = params;
  m_ring.Init(kRingSlots);  // nothing of an earlier talk-back is sent
  return Start();
}

int32_t CAudioThread::OnAudioFrame(const uint8_t* data, uint32_t size) {
  if (!IsRunning()) return -1;
  return m_ring.Write(data, size, 1, static_cast<double>(brisca::GetTickCount()));
}

int32_t CAudioThread::OnAudioEvent(int32_t, int32_t) { return Stop(); }

// Sleeps in slices of at most 10 ms. True means the whole time passed, false that the thread was
// told to stop.
bool CAudioThread::Pause(int32_t ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (IsRunning()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(10)));
  }
  return false;
}

bool CAudioThread::OpenRtp(CRtpSender& rtp) {
  const std::string name = GetName();
  brisca::MsvcSrand(brisca::GetTickCount());
  // Clearing the lowest bit makes the port even, as RTP by convention takes an even port and RTCP
  // the odd one above it. A draw of 12345 gives 22345, then 22344.
  const auto portBase = static_cast<uint16_t>((10000 + brisca::MsvcRand() % 50000) & ~1);
  const uint32_t clock = m_params.audioType == kTalkbackAudioAac ? m_params.sampleRate : kG711SampleRate;
  int rc = rtp.Create(portBase, clock);
  BSC_LOG(this, "%s sess.Create return  %d , info=%s", name.c_str(), rc, rc ? std::strerror(-rc) : "ok");
  if (rc != 0) return false;

  in_addr address{};
  std::string dotted = m_params.deviceAddr;
  // A literal IPv4 address is used directly; otherwise the name is resolved into dotted and parsed
  // again. If both fail, the address stays 0 and the destination is refused below, with the reason
  // in the log.
  if (inet_pton(AF_INET, dotted.c_str(), &address) != 1) {
    if (!GetIpAddressFromDomain(dotted.c_str(), &dotted, this) || inet_pton(AF_INET, dotted.c_str(), &address) != 1)
      address.s_addr = 0;
  }
  rc = address.s_addr ? rtp.AddDestination(address, static_cast<uint16_t>(m_params.rtpRecvPort)) : -EDESTADDRREQ;
  BSC_LOG(this, "%s sess.AddDestination return  %d , info=%s", name.c_str(), rc, rc ? std::strerror(-rc) : "ok");
  if (rc != 0) {
    rtp.Bye();
    return false;
  }
  rtp.SetDefaultPayloadType(kRtpPayloadType);
  rtp.SetDefaultMark(true);
  return true;
}

void CAudioThread::Emit(CRtpSender* rtp, const uint8_t* data, uint32_t size, uint32_t samples, uint32_t tick,
                        const char* failureText) {
  if (rtp) {
    const int rc = rtp->SendPacket(data, size, samples);
    if (rc != 0) BSC_LOG(this, failureText, GetName().c_str(), rc, std::strerror(-rc));
    return;
  }
  if (!m_pQueue) return;
  // The packet counter is cut to 16 bits while the sequence keeps 32: after 65536 packets the
  // counter is back at 0 and the sequence is 65536. Both advance only for queued packets, not for
  // RTP.
  m_pQueue->QueueAudioItem(MakeAudioSendItem(data, size, tick, static_cast<uint16_t>(m_dwPacketCounter), m_dwSequence));
  ++m_dwPacketCounter;
  ++m_dwSequence;
}

void CAudioThread::EncodeG711(CRtpSender* rtp, const uint8_t* pcm, uint32_t size, uint32_t tick) {
  uint8_t codes[kG711BlockBytes / 2];
  // Only whole blocks are encoded: 5000 bytes give packets from offsets 0 and 2048, and the last
  // 904 bytes are not sent. Each packet has 1024 codes, one per sample, so its size is also its
  // RTP sample count.
  for (uint32_t off = 0; off + kG711BlockBytes <= size; off += kG711BlockBytes) {
    G711EncodeUlaw(codes, pcm + off, kG711BlockBytes);
    Emit(rtp, codes, sizeof codes, sizeof codes, tick, "%s SendPacket 3 return error code=%d,msg=%s,retry!");
  }
}

void CAudioThread::EncodeAac(CAacEncoder& aac, CRtpSender* rtp, const uint8_t* pcm, uint32_t size, uint32_t tick) {
  const std::string name = GetName();
  if (!aac.IsOpen()) {
    if (aac.Open(m_params.sampleRate, m_params.channels) != 0) {
      BSC_LOG(this, "%s open aac encoder failed, samplerate=%u, channels=%u", name.c_str(), m_params.sampleRate,
              m_params.channels);
      return;  // this frame is dropped; the next one tries again
    }
    BSC_LOG(this, "%s inputSamples = %d, maxOutputBytes=%d\n", name.c_str(),
            static_cast<int>(aac.InputSamples() * m_params.channels), static_cast<int>(aac.MaxOutputBytes()));
    // libavcodec numbers AAC profiles one below the MPEG-4 object type, so LC, profile 1, is
    // logged as type 2.
    BSC_LOG(this, "%s aacobjtype: %d, bitrate=%d, bandwidth=%d, output format: %d, input format: %d\n", name.c_str(),
            aac.Profile() + 1, static_cast<int>(aac.BitRate()), 0, 1, static_cast<int>(AV_SAMPLE_FMT_FLTP));
  }
  // One block of PCM may complete no frame or several, because the encoder keeps what does not
  // fill a frame. All frames given out by this call carry the tick of the current block.
  const int rc = aac.Encode(pcm, size, [&](const uint8_t* data, size_t len, uint32_t samples) {
    BSC_LOG(this, "%s encoded audio data, len=%d\n", name.c_str(), static_cast<int>(len));
    Emit(rtp, data, static_cast<uint32_t>(len), samples, tick, "%s SendPacket 1 return error code=%d,msg=%s,retry!");
  });
  if (rc < 0) {
    BSC_LOG(this, "%s aac encode failed, encoder reopened with the next frame", name.c_str());
    aac.Close();
  }
}

// Keeps the delay down after a stall by reading old frames off and discarding them: with 11
// waiting, 6 go and 5 stay. The reads overwrite pcm, so this must run before the frame to be
// encoded is read into it.
void CAudioThread::TrimBacklog(uint8_t* pcm) {
  if (m_ring.GetCount() <= kTrimAbove) return;
  while (m_ring.GetCount() > kTrimKeep) {
    if (m_ring.Read(pcm, static_cast<int32_t>(kPcmBufferSize), nullptr, nullptr) <= 0) break;
  }
}

int32_t CAudioThread::Thread() {
  std::vector<uint8_t> pcm(kPcmBufferSize);
  m_dwPacketCounter = 0;
  m_dwSequence = 0;
  const std::string name = GetName();

  // The outer loop repeats only to retry a failed RTP set-up, about once a second. Once the inner
  // loop is entered, it is left only when the thread is stopped.
  while (IsRunning()) {
    CRtpSender rtpSender;
    CRtpSender* rtp = nullptr;
    if (!m_params.sameConnection) {
      if (!OpenRtp(rtpSender)) {
        Pause(kRtpRetryMs);
        continue;
      }
      rtp = &rtpSender;
    }
    CAacEncoder aac;
    auto lastTrim = std::chrono::steady_clock::now();
    while (IsRunning()) {
      const auto now = std::chrono::steady_clock::now();
      if (now - lastTrim >= std::chrono::milliseconds(kTrimIntervalMs)) {
        lastTrim = now;
        TrimBacklog(pcm.data());
      }
      uint32_t flag = 0;
      double timestamp = 0;
      const int32_t n = m_ring.Read(pcm.data(), static_cast<int32_t>(pcm.size()), &flag, &timestamp);
      if (n <= 0) {
        Pause(kIdlePauseMs);
        continue;
      }
      if (static_cast<uint32_t>(n) >= kMaxFrameSize) {
        BSC_LOG(this, "%s buffer size =%d  error,skip it!", name.c_str(), n);
        continue;
      }
      // Converting a double beyond the 32-bit range straight to uint32_t is undefined; going
      // through 64 bits keeps the low 32 bits instead.
      const auto tick = static_cast<uint32_t>(static_cast<uint64_t>(timestamp));
      if (m_params.audioType == kTalkbackAudioAac)
        EncodeAac(aac, rtp, pcm.data(), static_cast<uint32_t>(n), tick);
      else
        EncodeG711(rtp, pcm.data(), static_cast<uint32_t>(n), tick);
    }
    aac.Close();
    if (rtp) rtp->Bye();
  }
  return 0;
}
