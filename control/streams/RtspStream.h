// CRtspStream: the RTSP stream client. Its thread runs connection attempts until it is stopped;
// each attempt probes the server, asks for the session description on the probe's connection,
// opens one libavformat RTSP session (SETUP of every subsession over TCP, PLAY) and feeds the
// stream's rings until the stop word is raised.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "control/streams/MediaSinkTarget.h"
#include "control/streams/RtspBackoff.h"
#include "control/streams/Streamer.h"

struct AVFormatContext;
class CRtspMediaSetup;

// Timing constants of the RTSP client; tests shrink them.
struct RtspStreamTimings {
  uint16_t defaultPort = 554;       // a URL without a port
  RtspBackoffRule backoff;
  int32_t waitStepMs = 100;         // how soon a stop ends a back-off wait
  uint32_t probeMinLimitMs = 4000;  // the probe's time limit is the back-off, at least this
  int32_t probePollMs = 400;        // one wait for the probe's connect
  int32_t probePauseMs = 1000;      // pause between two such waits
  uint32_t teardownDeadlineMs = 1500;  // a dead peer cannot hold the tear-down longer
  uint32_t describeTimeoutMs = 20000;  // the DESCRIBE on the probe's connection
  int32_t reorderDelayUs = 500000;  // RTP packet-reordering threshold
  // Public address toward which the interface of the local address is chosen (remote streams).
  std::string localAddressProbe = "192.0.2.1";
  MediaSinkTimings sink;
};
void SetRtspStreamTimings(const RtspStreamTimings& timings);
RtspStreamTimings GetRtspStreamTimings();

// "VARNEL RTSP Client" with the RTSP library's version.
std::string RtspUserAgent();

class CRtspStream : public CStreamer {
 public:
  CRtspStream(uint32_t streamId, BRISCA_ENTRY* entry);
  ~CRtspStream() override;

  int32_t Kill(int32_t timeoutMs) override;
  int32_t Thread() override;
  int32_t OnReconnect() override;

  // A device reached through the local relay agent: kept only when both texts are set.
  void SetAgent(const std::string& serialNumber, uint16_t port, const std::string& streamName);
  void SetRTPOverRTSP(int32_t value) { m_nRTPOverRTSP = value; }

  // Reachability probe: 0 when a TCP connection to host:port succeeds, negative otherwise.
  // *address gets the dotted address host resolved to ("" when it did not); with connected,
  // *connected gets the connection (the caller closes it), else it is closed.
  int32_t CheckIpPort(const char* host, uint16_t port, int32_t backoffMs, std::string* address = nullptr,
                      int* connected = nullptr);
  // Releases the connection's objects (and, when asked, the agent's port) under m_critical.
  int32_t ClearUpEnv(bool releaseAgentPort = true);

 private:
  static int32_t RTSPMainThread(CRtspStream* self);
  int32_t MainLoop();
  // One RTSP connection on url: the session description by DESCRIBE on probeFd (the probe's
  // connection, closed here), then the library's session. True when the connection delivered
  // at least one frame.
  bool RunConnection(const std::string& url, int probeFd);
  // avformat_open_input with the client's options (url with credentials; never logged).
  int OpenSession(const std::string& url, bool videoOnly);
  // Sinks and MediaRecv blocks for the opened streams; false when none is video or audio.
  bool SetupMedia(const std::string& sdp);
  void ReadLoop();
  void ShutdownStream();
  void Wait(uint32_t ms);
  static int InterruptCallback(void* opaque);

  RtspStreamTimings m_timings;
  uint16_t m_usAgentPort = 0;
  int32_t m_nRTPOverRTSP = 0;
  bool m_bAgentPortOpen = false;
  AVFormatContext* m_pFormat = nullptr;  // the current connection; null between connections
  std::string m_strLabel;                // "ipc[%s]": log prefix
  std::unique_ptr<CRtspMediaSetup> m_pMedia;
  bool m_bDelivered = false;
  // 0: the interrupt follows the stop word; else the CLOCK_MONOTONIC µs at which it fires.
  std::atomic<int64_t> m_nInterruptDeadlineUs{0};
};

// The local IPv4 address in dotted text toward probe, or "" when none is found.
std::string GetLocalIPAddress(const std::string& probe, const void* logObj = nullptr);
