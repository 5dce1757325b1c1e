/*
 * Routes FFmpeg's process-wide log callback into the program's debug log. Fragments are joined
 * into lines per thread, then scrubbed of credentials and forwarded. SDP text is picked out by its
 * format string and given to the receiver set on the logging thread, so a receiver sees only what
 * its own thread logs.
 */
#include "control/streams/FfmpegLogHook.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "control/util/debug_scrub.h"
#include "control/util/debug_util.h"

namespace {

constexpr char kSdpFormat[] = "SDP:\n%s\n";
constexpr size_t kMaxPendingLine = 4096;

std::atomic<int> g_forwardLevel{AV_LOG_INFO};
thread_local const CFfmpegLogHook::SdpReceiver* t_receiver = nullptr;
// FFmpeg may log one line in several calls.
thread_local std::string t_pending;
// Kept between calls so that FFmpeg adds its prefix at the start of a line and not to each
// fragment.
thread_local int t_printPrefix = 1;

void Forward(std::string_view line) {
  const std::string text = CFfmpegLogHook::ScrubLine(line);
  if (!text.empty()) BSC_LOG(nullptr, "%s", text.c_str());
}

void LogCallback(void* avcl, int level, const char* fmt, va_list vl) {
  // Tested before the level, so the receiver gets the SDP whatever the forward level is, and the
  // text stays out of the log.
  if (fmt && std::strcmp(fmt, kSdpFormat) == 0) {
    va_list copy;
    va_copy(copy, vl);
    const char* sdp = va_arg(copy, const char*);
    va_end(copy);
    if (t_receiver && *t_receiver && sdp) (*t_receiver)(sdp);
    return;
  }
  if (level > g_forwardLevel.load(std::memory_order_relaxed)) return;
  char buf[2048];
  const int n = av_log_format_line2(avcl, level, fmt, vl, buf, sizeof buf, &t_printPrefix);
  if (n <= 0) return;
  // The result is the full length even when the text was cut: for 3000, only the 2047 characters
  // in buf are appended.
  t_pending.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
  if (t_pending.back() == '\n' || t_pending.size() >= kMaxPendingLine) {
    Forward(t_pending);
    t_pending.clear();
  }
}

}  // namespace

void CFfmpegLogHook::Install() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(LogCallback); });
}

void CFfmpegLogHook::SetForwardLevel(int level) { g_forwardLevel.store(level); }

// Receivers nest: each remembers the one before it, so they must be destroyed in reverse order and
// on the thread that made them.
CFfmpegLogHook::ScopedSdpReceiver::ScopedSdpReceiver(SdpReceiver receiver)
    : m_receiver(std::move(receiver)), m_pPrevious(t_receiver) {
  t_receiver = &m_receiver;
}

CFfmpegLogHook::ScopedSdpReceiver::~ScopedSdpReceiver() { t_receiver = m_pPrevious; }

std::string CFfmpegLogHook::ScrubLine(std::string_view line) {
  std::string text(line);
  if (text.find("Authorization:") != std::string::npos || text.find("authorization:") != std::string::npos)
    return {};
  text.resize(DebugScrubCredentials(text.data(), text.size()));
  return text;
}
