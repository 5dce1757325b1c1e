// CVnlStream: the vendor-protocol stream client. Its thread keeps one TCP control link to the
// device (the URL's port + 1), logs in, starts the stream, sends heartbeats and takes the media
// frames that arrive inline on the link into the stream's rings.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "control/streams/LiveStreamParam.h"
#include "control/streams/Streamer.h"
#include "control/streams/VnlTiming.h"

class CVnlLinkSocket;
struct VnlLinkItem;

class CVnlStream : public CStreamer {
 public:
  // Link states.
  enum : int32_t {
    kLinkIdle = 0,
    kLinkConnected = 1,
    kLinkLoginSent = 2,
    kLinkLoginRefused = 3,
    kLinkLoggedIn = 4,
    kLinkStartSent = 5,
    kLinkStartRefused = 6,
    kLinkStreaming = 7,
    kLinkStopToSend = 8,
    kLinkStopRefused = 9,
    kLinkStopped = 10,
  };
  // Receive buffer of one link; packet bodies above this less 8 are refused.
  static constexpr size_t kReceiveBufferSize = 1048576;
  // Port of the control link for a URL's port (555 when the URL names none).
  static uint16_t LinkPort(uint16_t urlPort) { return static_cast<uint16_t>(urlPort + 1); }

  CVnlStream(uint32_t streamId, BRISCA_ENTRY* entry, VnlTiming timing = {});
  ~CVnlStream() override;

  int32_t Thread() override;

  // Sends the magic, the length and the body as three writes: what the body's send gave, or
  // -1 when the magic or the length did not go whole.
  int32_t send_with_header(CVnlLinkSocket& socket, const char* data, int32_t length);

  int32_t GetLinkState() const { return m_nLinkState.load(); }

 private:
  struct Link;

  static int32_t VnlMainThread(CVnlStream* self);
  void ResolveUrl();
  // One connection attempt, from creating the socket to the wait after the link went down.
  void ConnectOnce(CVnlBackoff& backoff);
  // Runs until the link must be left.
  void ReceiveLoop(Link& link, CVnlBackoff& backoff);
  // False when the link must be left.
  bool RunStateStep(Link& link, bool* endTurn);
  bool HandleItem(Link& link, const VnlLinkItem& item, CVnlBackoff& backoff);
  void HandleMediaFrame(Link& link, const VnlLinkItem& item);
  void HandleMessage(const VnlLinkItem& item, Link& link, CVnlBackoff& backoff);
  void OnStreamStarted(CVnlBackoff& backoff);
  void WaitBackoff(const CVnlBackoff& backoff);
  void PostLinkEvent(bool up);
  bool SendRequest(CVnlLinkSocket& socket, const char* text, int32_t length);
  const char* Label() const { return m_strLabel.c_str(); }

  const VnlTiming m_timing;
  std::atomic<int32_t> m_nLinkState{kLinkIdle};
  LIVE_STREAM_PARAM m_liveParam{};
  std::string m_strLabel;
};
