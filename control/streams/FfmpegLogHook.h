// FFmpeg's log callback: the SDP text that the RTSP demuxer logs ("SDP:\n%s\n") goes to the
// receiver of the thread that opens the connection; other lines go to DebugLog with the
// credentials of URLs removed.
#pragma once
#include <functional>
#include <string>
#include <string_view>

class CFfmpegLogHook {
 public:
  using SdpReceiver = std::function<void(std::string_view sdp)>;

  // Installs the process-wide callback; later calls do nothing.
  static void Install();

  // Lines of FFmpeg at or below this level (AV_LOG_* value; AV_LOG_INFO at first) go to
  // DebugLog, others are dropped.
  static void SetForwardLevel(int level);

  // While it lives, SDP texts that FFmpeg logs on this thread go to the receiver (the latest
  // receiver of a thread wins; the previous one is back when it goes).
  class ScopedSdpReceiver {
   public:
    explicit ScopedSdpReceiver(SdpReceiver receiver);
    ~ScopedSdpReceiver();
    ScopedSdpReceiver(const ScopedSdpReceiver&) = delete;
    ScopedSdpReceiver& operator=(const ScopedSdpReceiver&) = delete;

   private:
    SdpReceiver m_receiver;
    const SdpReceiver* m_pPrevious;
  };

  // The text that DebugLog gets for one line of FFmpeg, or "" when the line is not logged
  // (it carries an Authorization header).
  static std::string ScrubLine(std::string_view line);
};
