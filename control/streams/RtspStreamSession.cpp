// One connection of CRtspStream: DESCRIBE on the probe's connection, then libavformat's
// session (OPTIONS, DESCRIBE, SETUP), sinks and MediaRecv blocks, PLAY, the read loop and
// the tear-down.
#include <unistd.h>

#include <ctime>
#include <string_view>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/time.h>
}

#include "control/BriscaEntry.h"
#include "control/streams/ControlMessages.h"
#include "control/streams/RtspDescribe.h"
#include "control/streams/RtspMediaSetup.h"
#include "control/streams/RtspPresentationClock.h"
#include "control/streams/RtspStream.h"
#include "control/streams/RtspUrl.h"
#include "control/streams/SdpParser.h"
#include "control/util/debug_util.h"
#include "platform/tick.h"

namespace {

std::string ErrorText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// Gives the words SDP uses for its media, so that SetupMedia can match FFmpeg's streams with the
// parsed description. An unlisted type gives an empty text.
const char* MediumName(AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO: return "video";
    case AVMEDIA_TYPE_AUDIO: return "audio";
    case AVMEDIA_TYPE_DATA: return "application";
    case AVMEDIA_TYPE_SUBTITLE: return "text";
    default: return "";
  }
}

int64_t WallClockMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Converts a stamp from its stream's time base: 180000 at 1/90000 becomes 2000 ms. A missing stamp
// or an unusable time base gives kNoValue, which Stamp handles.
int64_t ToMs(int64_t value, AVRational tb) {
  if (value == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return CRtspPresentationClock::kNoValue;
  return av_rescale_q(value, tb, AVRational{1, 1000});
}

// Holds the address of the dictionary variable, not its value, because av_dict_set and
// avformat_open_input replace the pointer. Whatever it points to at the end is freed.
struct DictFree {
  void operator()(AVDictionary** d) const { av_dict_free(d); }
};

}  // namespace

// FFmpeg calls this during blocking work, and a result of 1 makes it give up with AVERROR_EXIT. A
// deadline overrides the stop word, since the stop word is already raised during tear-down and
// would cut it off at once.
int CRtspStream::InterruptCallback(void* opaque) {
  auto* self = static_cast<CRtspStream*>(opaque);
  const int64_t deadline = self->m_nInterruptDeadlineUs.load();
  if (deadline != 0) return av_gettime_relative() >= deadline ? 1 : 0;
  return self->GetStopRequest() != 0 ? 1 : 0;
}

int CRtspStream::OpenSession(const std::string& url, bool videoOnly) {
  m_pFormat = avformat_alloc_context();
  if (!m_pFormat) {
    BSC_LOG(this, "BasicTaskm_pscheduler::createNew() failed, try again.\n");
    return AVERROR(ENOMEM);
  }
  m_pFormat->interrupt_callback.callback = &CRtspStream::InterruptCallback;
  m_pFormat->interrupt_callback.opaque = this;
  m_pFormat->max_delay = m_timings.reorderDelayUs;

  AVDictionary* options = nullptr;
  std::unique_ptr<AVDictionary*, DictFree> optionsGuard(&options);
  const std::string agent = RtspUserAgent();
  if (av_dict_set(&options, "rtsp_transport", "tcp", 0) < 0 || av_dict_set(&options, "initial_pause", "1", 0) < 0 ||
      av_dict_set(&options, "user_agent", agent.c_str(), 0) < 0 ||
      (videoOnly && av_dict_set(&options, "allowed_media_types", "video", 0) < 0)) {
    BSC_LOG(this, "BasicUsageEnvironment::createNew failed, try again.\n");
    avformat_free_context(m_pFormat);
    m_pFormat = nullptr;
    return AVERROR(ENOMEM);
  }

  // On failure the context is freed and m_pFormat cleared.
  return avformat_open_input(&m_pFormat, url.c_str(), nullptr, &options);
}

bool CRtspStream::RunConnection(const std::string& url, int probeFd) {
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } probe{probeFd};
  m_bDelivered = false;
  if (m_pEntry) m_pEntry->dwLastVideoTick.store(brisca::GetTickCount());
  if (!IsRunning()) return false;

  // The stop word is the event loop's watch variable: cleared before the connection starts.
  SetStopRequest(0);
  if (!IsRunning()) {
    SetStopRequest(1);
    return false;
  }

  RtspDescribeRequest request{url, m_strUser, m_strPassword, RtspUserAgent(), m_timings.describeTimeoutMs,
                              m_timings.waitStepMs};
  const RtspDescribeResult described =
      RtspDescribe(probe.fd, request, [this] { return GetStopRequest() != 0 || IsRunning() == 0; });
  ::close(std::exchange(probe.fd, -1));
  if (!described.ok) {
    BSC_LOG(this, "Failed to get a SDP description: %s", described.error.c_str());
    SetStopRequest(1);
    return false;
  }
  const std::string& sdp = described.sdp;
  BSC_LOG(this, "Got a SDP description %s", sdp.c_str());

  const std::string sessionUrl = brisca::rtsp::UrlWithCredentials(url, m_strUser, m_strPassword);
  int ret = OpenSession(sessionUrl, false);
  if (ret < 0 && ret != AVERROR_EXIT && GetStopRequest() == 0) {
    // A refused SETUP fails the whole open; video alone may still play.
    const std::vector<SdpMedium> media = ParseSdp(sdp);
    bool video = false, other = false;
    for (const SdpMedium& m : media) (m.medium == "video" ? video : other) = true;
    if (video && other) {
      BSC_LOG(this, "Failed to set up the  subsession: %s ", ErrorText(ret).c_str());
      BSC_LOG(this, "%s: open again with the video subsession only", m_strLabel.c_str());
      ret = OpenSession(sessionUrl, true);
    }
  }
  if (ret < 0) {
    BSC_LOG(this, "%s: session set-up failed: %s", m_strLabel.c_str(), ErrorText(ret).c_str());
    SetStopRequest(1);
    return false;
  }

  if (!SetupMedia(sdp)) {
    BSC_LOG(this, "This session has no media subsessions %s ", m_strLabel.c_str());
    SetStopRequest(1);
    ShutdownStream();
    return false;
  }
  ret = av_read_play(m_pFormat);
  if (ret < 0) {
    BSC_LOG(this, "%s: PLAY failed: %s", m_strLabel.c_str(), ErrorText(ret).c_str());
    SetStopRequest(1);
  } else {
    ReadLoop();
  }
  ShutdownStream();
  return m_bDelivered;
}

bool CRtspStream::SetupMedia(const std::string& sdp) {
  // Built at the first connection and reused by later ones, so targets and label stay those of
  // that moment; Begin clears the rest.
  if (!m_pMedia) {
    RtspMediaTargets targets;
    if (m_pEntry) {
      targets.video = {m_pEntry->pVideoOutputRingBuffer.get(), &m_pEntry->dwLastVideoTick};
      targets.audio = {m_pEntry->pAudioOutputRingBuffer.get(), &m_pEntry->dwLastAudioTick};
    }
    CBriscaCtrl* owner = GetOwner();
    const uint32_t id = GetStreamId();
    m_pMedia = std::make_unique<CRtspMediaSetup>(
        targets, id, m_strLabel,
        [owner, id](uint32_t type, const void* block, uint32_t size) {
          brisca::PostMediaRecv(owner, id, type, block, size);
        },
        m_timings.sink);
  }
  const std::vector<SdpMedium> media = ParseSdp(sdp);
  std::vector<std::string> streamMedia;
  for (unsigned i = 0; i < m_pFormat->nb_streams; ++i)
    streamMedia.emplace_back(MediumName(m_pFormat->streams[i]->codecpar->codec_type));
  // Positions alone are not enough: if the SDP lists audio then video and only video was opened,
  // stream 0 belongs to media[1].
  const std::vector<int> match = MatchSdpMedia(media, streamMedia);

  m_pMedia->Begin();
  bool any = false;
  for (unsigned i = 0; i < m_pFormat->nb_streams; ++i) {
    const int m = i < match.size() ? match[i] : -1;
    if (m >= 0 && m_pMedia->AddSubsession(static_cast<int>(i), media[static_cast<size_t>(m)])) {
      any = true;
    } else {
      // Tells FFmpeg to drop packets of a stream that has no use here.
      m_pFormat->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  if (any) m_pMedia->Finish();
  return any;
}

// Leaves with the stop word raised in every case. AVERROR_EXIT needs no store of its own, because
// with no deadline set only the stop word can have caused it.
void CRtspStream::ReadLoop() {
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) {
    SetStopRequest(1);
    return;
  }
  // New for each connection, so stamps count from the wall clock at this connection's first
  // packet.
  CRtspPresentationClock clock;
  for (;;) {
    const int ret = av_read_frame(m_pFormat, pkt);
    if (ret == AVERROR_EXIT) break;  // stopped
    if (ret < 0) {
      // Every subsession got BYE, or the connection ended: the next attempt begins.
      BSC_LOG(this, "%s: stream ended: %s", m_strLabel.c_str(), ErrorText(ret).c_str());
      SetStopRequest(1);
      break;
    }
    const int index = pkt->stream_index;
    if (index >= 0 && static_cast<unsigned>(index) < m_pFormat->nb_streams && pkt->data && pkt->size > 0) {
      const AVRational tb = m_pFormat->streams[index]->time_base;
      // The sender's real time lines up with the stamps only when FFmpeg synchronises several
      // streams by it.
      const int64_t realtime = m_pFormat->nb_streams > 1 && m_pFormat->start_time_realtime != AV_NOPTS_VALUE
                                   ? m_pFormat->start_time_realtime / 1000
                                   : CRtspPresentationClock::kNoValue;
      // Without a sender time, a first packet at wall clock 1000000 ms with a stamp of 2000 ms
      // gets 1002000.
      const double ts = clock.Stamp(index, ToMs(pkt->pts, tb), ToMs(pkt->dts, tb), realtime, WallClockMs());
      // Only a frame that a sink took counts; MainLoop skips its back-off wait on this result.
      if (m_pMedia->Deliver(index, pkt->data, static_cast<size_t>(pkt->size), ts)) m_bDelivered = true;
    }
    av_packet_unref(pkt);
    // Checked after each packet as well, since av_read_frame can return data already buffered
    // without asking the callback.
    if (GetStopRequest() != 0) break;
  }
  av_packet_free(&pkt);
}

// Sinks close before the session. The early return covers a connection whose session is already
// gone.
void CRtspStream::ShutdownStream() {
  if (m_pMedia) m_pMedia->CloseSinks();
  if (!m_pFormat) return;
  // TEARDOWN is sent with the stop word raised: a deadline keeps a dead peer from blocking.
  m_nInterruptDeadlineUs.store(av_gettime_relative() + static_cast<int64_t>(m_timings.teardownDeadlineMs) * 1000);
  avformat_close_input(&m_pFormat);
  // Without this reset, the next open would still see the old deadline and be interrupted as soon
  // as it had passed.
  m_nInterruptDeadlineUs.store(0);
}
