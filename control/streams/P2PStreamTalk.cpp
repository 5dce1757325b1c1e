// The PTZ and talk-back commands of a P2P stream: what the host queues, the device's replies,
// and the capture and encoder threads, which only the worker starts, stops and deletes.
#include <cstdio>
#include <mutex>
#include <new>

#include "control/include/brisca/BriscaEvents.h"
#include "control/streams/AudioThread.h"
#include "control/streams/CaptureAudio.h"
#include "control/streams/P2PStream.h"
#include "control/streams/TalkbackParams.h"
#include "control/streams/VendorMessageBuilder.h"
#include "control/streams/VendorMessageParser.h"
#include "control/streams/VendorProtocol.h"
#include "control/util/debug_util.h"

namespace {

// Negative flags a device's start reply can carry, as sorted out in HandleTalkStartReply. Flag 0
// is the grant, and a value not named here takes the default branch there.
constexpr int32_t kTalkBusy = -1;
constexpr int32_t kTalkParamError = -2;
constexpr int32_t kTalkDisabled = -3;

template <class... Args>
std::string Format(const char* fmt, Args... args) {
  // Text beyond 1023 characters is cut, since snprintf keeps the last byte for the terminator.
  // Arguments go through C varargs, so pass c_str() rather than a std::string.
  char text[1024];
  std::snprintf(text, sizeof text, fmt, args...);
  return text;
}

}  // namespace

size_t CP2PStream::QueuedCommands() {
  std::lock_guard<std::mutex> lock(m_auxLock);
  return m_auxQueue.size();
}

void CP2PStream::QueueCommand(std::string packet, bool talkStop) {
  std::lock_guard<std::mutex> lock(m_auxLock);
  m_auxQueue.push_back({std::move(packet), talkStop});
}

void CP2PStream::QueueTalkStop() {
  std::string packet;
  BuildVnlMessageString(packet, kVnlReverseAudioMessage, kVnlCmdRaStop, "0", BuildRaStopBody(DeviceSessionId()).c_str());
  QueueCommand(std::move(packet), true);
}

// Returns a copy made while m_auxLock is held, so a caller on the host's thread can build a
// message from it without keeping the lock.
std::string CP2PStream::DeviceSessionId() {
  std::lock_guard<std::mutex> lock(m_auxLock);
  return m_strDeviceSessionId;
}

// Audio packets have their own queue and lock, m_sendQueue under m_lock, apart from the command
// messages in m_auxQueue under m_auxLock.
void CP2PStream::QueueAudioItem(std::unique_ptr<AUDIO_SEND_ITEM> item) {
  AppendAudioSendItem(m_sendQueue, m_lock, std::move(item));
}

int CP2PStream::PtzControl(const char* ptzString) {
  std::string packet;
  try {
    BuildVnlMessageString(packet, kVnlPtzControlMessage, kVnlCmdPtz, "0", ptzString ? ptzString : "");
  } catch (const std::bad_alloc&) {
    BSC_LOG(this, "%s: ptz control new buf failed.", Label());
    return -1;
  }
  if (packet.size() >= kPtzBufferSize) {
    BSC_LOG(this, "%s: ptz control text too long, len=%zu.", Label(), packet.size());
    return -1;
  }
  QueueCommand(std::move(packet));
  return 0;
}

// Turning audio off skips the link checks. Turning it on needs link flag 3: flag 0 gives
// kTalkNotConnected and flag 1 gives kTalkNotLoggedIn. A result of 0 means the start request is
// queued; capture begins only once the device grants it.
int CP2PStream::SetAudioOn(int32_t onOffValue) {
  if (!onOffValue) return StopReverseAudio();
  const uint32_t link = m_nP2PLinkFlag.load();
  if (link < kP2PConnected) {
    BSC_LOG(this, "CPTZControlClass::StartAudio():failed, not connected!");
    return kTalkNotConnected;
  }
  if (link != kP2PLoggedIn) {
    BSC_LOG(this, "CPTZControlClass::StartAudio():failed, not log in!");
    return kTalkNotLoggedIn;
  }
  uint32_t expected = 0;
  // The exchange from 0 to 1 lets one of several concurrent starts through, and the others get
  // kTalkAlreadyRequested. It comes before the queueing because HandleTalkStartReply ignores a
  // reply that finds the request at 0.
  if (!m_dwTalkRequested.compare_exchange_strong(expected, 1)) return kTalkAlreadyRequested;
  std::string packet;
  BuildVnlMessageString(packet, kVnlReverseAudioMessage, kVnlCmdRaStart, "0",
                        BuildRaStartBody(0, DeviceSessionId()).c_str());
  QueueCommand(std::move(packet));
  return 0;
}

int32_t CP2PStream::StopReverseAudio() {
  // The worker sees the request gone, stops the threads and clears what the device granted.
  if (m_dwTalkRequested.exchange(0) == 0) return kTalkNotRequested;
  QueueTalkStop();
  return 0;
}

// Gives -1 for a frame that is dropped. Testing the request here cuts the sound as soon as the
// host withdraws it, even before FollowTalkRequest has stopped the capture.
int32_t CP2PStream::OnAudioFrame(const uint8_t* data, uint32_t size) {
  CAudioThread* thread = m_pAudioThread.get();
  if (!thread || !m_dwTalkRequested.load() || !thread->IsRunning()) return -1;
  return thread->OnAudioFrame(data, size);
}

// Posts one event for each reply: failed for a non-zero flag, plain ok when no body can be
// extracted, otherwise the body itself as the event text.
void CP2PStream::HandlePtzReply(const std::string& text, int32_t flag, const char* flagText) {
  if (flag != 0) {
    BSC_LOG(this, "%s: ERR %s: send PTZ control command failed!\n", Label(), flagText);
    PostStatusMsg(NET_EVENT_PTZ_FAILED, "PTZ failed");
    return;
  }
  BSC_LOG(this, "%s: send PTZ control command ok!\n", Label());
  std::string body;
  if (GetMessageBody(text.c_str(), body) < 0) {
    PostStatusMsg(NET_EVENT_PTZ_OK, "PTZ ok");
    return;
  }
  BSC_LOG(this, "msgbody=\n%s\n", body.c_str());
  PostStatusMsg(NET_EVENT_PTZ_REPLY, body);
}

void CP2PStream::HandleTalkStartReply(const std::string& text, int32_t flag) {
  if (!m_dwTalkRequested.load()) return;
  if (flag == 0) {
    uint32_t port = 0, type = 0, rate = 0, bits = 0, channels = 0, connection = 0;
    if (GetRaStartResponse(text.c_str(), port, type, rate, bits, channels, connection) < 0) {
      const std::string msg = Format("%s: startaudio ERROR,get audio param error!", Label());
      BSC_LOG(this, "%s", msg.c_str());
      PostStatusMsg(NET_EVENT_TALK_START_FAILED, msg);
      return;
    }
    m_dwRtpRecvPort = port;
    m_dwAudioType = type;
    m_dwSampleRate = rate;
    m_dwBitsPerSample = bits;
    m_dwChannels = channels;
    m_dwSameConnection = connection;
    StartTalkback(text);
    return;
  }

  // Withdrawn before the host hears of the refusal, so it can react to the event at once.
  m_dwTalkRequested = 0;
  std::string msg;
  switch (flag) {
    case kTalkBusy:
      msg = Format("%s StartAudio not allowed,for device is busy!", Label());
      BSC_LOG(this, "%s", msg.c_str());
      PostStatusMsg(NET_EVENT_TALK_BUSY, msg);
      QueueTalkStop();
      break;
    case kTalkParamError:
      msg = Format("%s StartAudio not allowed for audio param error!", Label());
      BSC_LOG(this, "%s", msg.c_str());
      PostStatusMsg(NET_EVENT_TALK_PARAM_ERROR, msg);
      break;
    case kTalkDisabled:
      msg = Format("%s StartAudio not allow for device's audio disabled!", Label());
      BSC_LOG(this, "%s", msg.c_str());
      PostStatusMsg(NET_EVENT_TALK_DISABLED, msg);
      break;
    default:
      msg = Format("%s StartAudio not allowed, error code=%d!", Label(), flag);
      break;
  }
  BSC_LOG(this, "%s", msg.c_str());
  PostStatusMsg(NET_EVENT_TALK_START_FAILED, msg);
}

void CP2PStream::StartTalkback(const std::string& reply) {
  TalkbackParams p;
  p.sameConnection = m_dwSameConnection;
  p.deviceAddr = m_strDeviceAddr;
  p.rtpRecvPort = m_dwRtpRecvPort;
  p.audioType = m_dwAudioType;
  p.sampleRate = m_dwSampleRate;
  p.channels = m_dwChannels;
  p.bitsPerSample = m_dwBitsPerSample;
  brisca::AudioCaptureFormat format;
  const int32_t check = CheckTalkbackParams(p, &format);
  if (check != kTalkbackAccepted) {
    FailGrantedTalk(TalkbackRefusalText(check, Label(), p));
    return;
  }
  BSC_LOG(this, "StartAudio OK, recv port=%d, audiotype=%d, samplerate=%d, bits=%d, channels=%d,use same port=%d",
          static_cast<int>(p.rtpRecvPort), static_cast<int>(p.audioType), static_cast<int>(p.sampleRate),
          static_cast<int>(p.bitsPerSample), static_cast<int>(p.channels), static_cast<int>(p.sameConnection));

  while (!m_pAudioThread) {
    m_pAudioThread.reset(new (std::nothrow) CAudioThread(static_cast<IAudioSendQueue*>(this)));
    if (!m_pAudioThread && WaitExit(m_timing.allocRetryMs, m_timing.allocRetryMs) == 0) return;
  }
  if (p.sameConnection)
    BSC_LOG(this, "use default auxptz socket(port=%d) to send audio buffer to ipc!", static_cast<int>(p.rtpRecvPort));
  else
    BSC_LOG(this, "use port=%d to send audio buffer to ipc!", static_cast<int>(p.rtpRecvPort));
  m_pAudioThread->StartTalkback(p);
  const int32_t rc = StartCaptureAudio(p.audioType, format.sampleRate, format.bitsPerSample, format.channels);
  if (rc != 0) {
    FailGrantedTalk(Format("%s: start capture audio failed, ret=%d", Label(), rc));
    return;
  }
  PostStatusMsg(NET_EVENT_TALK_STARTED, reply);
}

void CP2PStream::FailGrantedTalk(const std::string& msg) {
  // The device is in talk-back mode now: it is told to leave it.
  m_dwTalkRequested = 0;
  if (m_pCapture) m_pCapture->Stop();
  if (m_pAudioThread) m_pAudioThread->Stop();
  ClearTalkParams();
  QueueTalkStop();
  BSC_LOG(this, "%s", msg.c_str());
  PostStatusMsg(NET_EVENT_TALK_START_FAILED, msg);
}

int32_t CP2PStream::StartCaptureAudio(uint32_t audioType, uint32_t sampleRate, uint32_t bitsPerSample,
                                      uint32_t channels) {
  // The old capture is destroyed before the new one is constructed. With a single reset both would
  // exist for a moment, as the new object is built before the old one is released.
  m_pCapture.reset();
  m_pCapture.reset(new (std::nothrow) CCaptureAudio(this));
  if (!m_pCapture) return kCaptureInitFailed;
  if (m_pCapture->Init(audioType, sampleRate, bitsPerSample, channels) != 0) return kCaptureInitFailed;
  return m_pCapture->Start(1, this);
}

void CP2PStream::HandleTalkStopReply(int32_t flag) {
  if (flag != 0) {
    const std::string msg = Format("%s Stop audio error,code=%d!", Label(), flag);
    BSC_LOG(this, "%s", msg.c_str());
    PostStatusMsg(NET_EVENT_TALK_STOP_FAILED, msg);
    m_dwSameConnection = 0;
    return;
  }
  // The answer to a stop of ours leaves the request alone: the host withdrew it when it asked for
  // the stop, and one set since belongs to a new start. A stop the device made by itself ends
  // the talk-back the host asked for.
  if (m_talkStopsUnanswered > 0)
    --m_talkStopsUnanswered;
  else
    m_dwTalkRequested = 0;
  if (m_pCapture) m_pCapture->Stop();
  if (m_pAudioThread) m_pAudioThread->Kill(-1);
  ClearTalkParams();
  const std::string msg = Format("%s Stop audio OK!", Label());
  BSC_LOG(this, "%s", msg.c_str());
  PostStatusMsg(NET_EVENT_TALK_STOPPED, msg);
}

// Meant to be called repeatedly on the worker: it returns at once while the request stands, and
// otherwise acts on whichever thread still runs.
void CP2PStream::FollowTalkRequest() {
  if (m_dwTalkRequested.load()) return;
  const bool capturing = m_pCapture && m_pCapture->IsRunning();
  const bool encoding = m_pAudioThread && m_pAudioThread->IsRunning();
  // The granted parameters are therefore cleared only by a call that found a thread running; later
  // calls change nothing.
  if (!capturing && !encoding) return;
  if (capturing) m_pCapture->Stop();
  if (encoding) m_pAudioThread->Stop();
  ClearTalkParams();
}

// Resets what the device's start reply supplied. The device address and the request flag do not
// come from that reply and are left alone.
void CP2PStream::ClearTalkParams() {
  m_dwRtpRecvPort = 0;
  m_dwAudioType = 0;
  m_dwSampleRate = 0;
  m_dwChannels = 0;
  m_dwBitsPerSample = 0;
  m_dwSameConnection = 0;
}

void CP2PStream::DeleteTalkThreads() {
  m_pCapture.reset();  // it hands frames to the encoder thread: it goes first
  m_pAudioThread.reset();
}
