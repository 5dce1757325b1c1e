// CP2PStream: the stream client of "p2p://" URLs, a device behind NAT reached through the P2P
// engine. Its thread creates an engine instance of its own, opens a session to the device and
// speaks the vendor protocol over it: login, stream start, heartbeats, inline media frames into
// the stream's rings, alarms, and the PTZ and talk-back commands the host queues.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "control/include/brisca/BriscaResults.h"
#include "control/streams/AudioFrameHandler.h"
#include "control/streams/AudioSendQueue.h"
#include "control/streams/LiveStreamParam.h"
#include "control/streams/P2PCommands.h"
#include "control/streams/P2PMonitorApi.h"
#include "control/streams/PTZControlClass.h"
#include "control/streams/Streamer.h"

class CAudioThread;
class CCaptureAudio;
struct VnlLinkItem;

struct P2PTiming {
  uint32_t eventWaitMs = 500;      // one mvEvent wait per pass
  int32_t initRetryStepMs = 1000;  // engine creation: waits of 1, 2, 3 ... steps
  int32_t openRetryStepMs = 1000;  // session opening: the same, back to one step after a success
  uint32_t loginRetryMs = 10000;   // an unanswered login goes out again after this
  int32_t loginAttempts = 5;       // unanswered logins before the session is closed
  uint32_t heartbeatMs = 10000;
  int32_t idlePauseMs = 100;       // link state 0, and after reaching logged-in-only
  int32_t offlinePauseMs = 1000;
  int32_t waitStepMs = 100;        // waits wake this often to see a stop
  int32_t allocRetryMs = 10;
};

// Return codes of SetAudioOn.
enum : int32_t {
  kTalkAlreadyRequested = BRISCA_TALK_ALREADY_REQUESTED,
  kTalkNotLoggedIn = BRISCA_TALK_NOT_LOGGED_IN,
  kTalkNotConnected = BRISCA_TALK_NOT_CONNECTED,
  kTalkNotRequested = BRISCA_TALK_NOT_REQUESTED,
};

class CP2PStream : public CStreamer,
                   public CPTZControlClass,
                   public CAudioFrameHandler,
                   public IP2PCommands,
                   private IAudioSendQueue {
 public:
  // Link states (the vendor link's numbering).
  enum : int32_t {
    kLinkIdle = 0,
    kLinkConnected = 1,
    kLinkLoginSent = 2,
    kLinkLoginRefused = 3,
    kLinkLoggedIn = 4,
    kLinkStartSent = 5,
    kLinkStartRefused = 6,
    kLinkStreaming = 7,
    kLinkOnlyLogin = 11,
  };
  // P2P link flag.
  enum : uint32_t { kP2PNoSession = 0, kP2PConnected = 1, kP2PLoggedIn = 3 };
  static constexpr size_t kReceiveBufferSize = 2097152;
  static constexpr size_t kDevIdMax = 19;
  static constexpr size_t kLogNameMax = 255;

  CP2PStream(uint32_t streamId, BRISCA_ENTRY* entry, P2PTiming timing = {});
  ~CP2PStream() override;

  int32_t Thread() override;

  // Writes magic, length and body as three messages at priority 0: the body's result, -1 when
  // the magic did not go, -2 when the length did not.
  int32_t send_with_header(const uint8_t* data, int32_t length);

  // IP2PCommands, called on the host's thread.
  int PtzControl(const char* ptzString) override;
  int SetAudioOn(int32_t onOffValue) override;
  int32_t StopReverseAudio();

  // CPTZControlClass
  int32_t IsConnected() override { return IsRunning(); }
  int32_t TimedSend(uint32_t sessionId, const uint8_t* data, int32_t length, uint32_t timeoutMs,
                    int32_t flag) override;

  // CAudioFrameHandler: captured PCM goes to the talk-back thread.
  int32_t OnAudioFrame(const uint8_t* data, uint32_t size) override;
  int32_t OnAudioEvent(int32_t, int32_t) override { return 0; }

  int32_t GetLinkState() const { return m_nLinkState.load(); }
  uint32_t GetP2PLinkFlag() const { return m_nP2PLinkFlag.load(); }
  const std::string& DevId() const { return m_strDevId; }
  size_t QueuedCommands();

  // The engine's log lines, shown when the log configuration asks for them.
  static void LogOutput(uint32_t level, const char* text);

 private:
  struct Local;
  enum class Leave { kStay, kSession };  // kSession: back to the session loop

  int32_t P2PMainThread();
  bool StartEngine();
  void SessionLoop(Local& local);
  // Runs passes until the session must be left.
  void EventLoop(Local& local);
  void ReactToEvent(Local& local, uint32_t event);
  Leave LinkStep(Local& local, uint32_t sessionId);
  void SendQueuedOrHeartbeat(Local& local);
  Leave ReceiveStep(Local& local);
  Leave HandleItem(Local& local, const VnlLinkItem& item);
  void HandleMediaFrame(Local& local, const VnlLinkItem& item);
  void HandleMessage(const VnlLinkItem& item);
  void OnStreamStarted();
  void OffLineStep(Local& local);
  void RestartStep(Local& local);
  // mvClose with its log line; the receive buffer is emptied.
  void CloseSession(Local& local, const char* how);
  void SendStreamStop();
  bool SendPacket(const std::string& packet);
  void PostStatusMsg(uint32_t eventId, const std::string& text);
  // "%d\r\n%s:%s\r\n" and a fixed text held as GB2312 bytes.
  std::string P2PStatusText(uint32_t eventId, const char* gb2312) const;

  // Talk-back, on the worker.
  void HandlePtzReply(const std::string& text, int32_t flag, const char* flagText);
  void HandleTalkStartReply(const std::string& text, int32_t flag);
  void HandleTalkStopReply(int32_t flag);
  void StartTalkback(const std::string& reply);
  int32_t StartCaptureAudio(uint32_t audioType, uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels);
  // Stops both threads without waiting when the host withdrew the request.
  void FollowTalkRequest();
  void ClearTalkParams();
  void DeleteTalkThreads();
  void QueueAudioItem(std::unique_ptr<AUDIO_SEND_ITEM> item) override;
  void QueueCommand(std::string packet);
  std::string DeviceSessionId();
  const char* Label() const { return m_strLogName.c_str(); }

  const P2PTiming m_timing;
  const P2PMonitorApi& m_api;
  std::string m_strDevId;
  std::string m_strServer;
  std::string m_strServerList;
  std::string m_strLogName;
  std::string m_strDeviceSessionId;  // under m_auxLock
  LIVE_STREAM_PARAM m_liveParam{};
  std::unique_ptr<CCaptureAudio> m_pCapture;    // the worker's alone
  std::unique_ptr<CAudioThread> m_pAudioThread;  // the worker's alone
  std::atomic<int32_t> m_nLinkState{kLinkIdle};
  uint32_t m_InstId = 0;
  uint32_t m_SessID = 0;
  std::mutex m_auxLock;
  std::deque<std::string> m_auxQueue;  // built vendor messages, oldest first
  std::atomic<uint32_t> m_nP2PLinkFlag{kP2PNoSession};
  bool m_bHalfWritten = false;  // a packet went out in part: the session must be left
  bool m_bWriteRefused = false;  // the session refused a write: what it carries may have gaps
};
