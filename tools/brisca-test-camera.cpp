// brisca-test-camera: an RTSP server on loopback for tests and the demo.
//
//   brisca-test-camera [--port N] [--user U --password P [--auth basic|digest]]
//                      [--seconds N] [--file PATH] [--stall-seconds N]
//
// Mounts: /h264 (1280x720 25 fps + AAC 44.1 kHz), /h265 (640x480 + PCMU), /mpeg4 (640x480, a
// clip encoded at start and looped, + PCMU), /clip (5 s of H.264 per client, ends with RTCP BYE),
// /file (the --file H.264 stream, looped). Media are shared between clients except /clip; a
// shared media is prepared before "ready" and keeps running once a client has played it, so
// clients that arrive in a burst join a running stream. Every source is live: PLAY starts at
// the live point whatever Range it asks for, and what a source made while nobody was playing
// is not sent (not even to the first client).
// Prints "url rtsp://127.0.0.1:PORT/MOUNT" per mount, then "ready". Every RTSP request it
// receives is printed as "request METHOD /MOUNT". SIGUSR1 holds the media of every mount back
// for --stall-seconds (default 12) while connections stay open ("stall N" is printed).
// SIGINT and SIGTERM end it; so does --seconds N (0: run until a signal).
#include <glib-unix.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <time.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/tool_options.h"

namespace {

struct Options {
  int port = 554;
  std::string user;
  std::string password;
  std::string auth = "digest";
  unsigned seconds = 0;
  std::string file;
  int stallSeconds = 12;
};

std::mutex g_printLock;
void PrintLine(const std::string& line) {
  std::lock_guard lock(g_printLock);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Media are dropped at their sources until this time (CLOCK_MONOTONIC microseconds).
std::atomic<int64_t> g_stallUntilUs{0};

// Where a shared media's first PLAY found its pipeline (running time). A live pipeline runs from
// its preparation on but is held back until then: its sources then catch up with stamps in the
// past, a backlog the first client would get as a burst. Source buffers stamped before the join
// are dropped.
struct LiveJoin {
  std::atomic<GstClockTime> at{GST_CLOCK_TIME_NONE};
};
constexpr char kLiveJoinKey[] = "brisca-live-join";

// Running time of element's pipeline, or GST_CLOCK_TIME_NONE without a clock.
GstClockTime RunningTime(GstElement* element) {
  GstClock* clock = gst_element_get_clock(element);
  if (!clock) return GST_CLOCK_TIME_NONE;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(element);
  return now >= base ? now - base : GST_CLOCK_TIME_NONE;
}

// Every source starts at the live point: what it made before the first PLAY, and what comes
// while stalled, is dropped.
GstPadProbeReturn LiveProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (MonotonicUs() < g_stallUntilUs.load()) return GST_PAD_PROBE_DROP;
  const GstClockTime join = static_cast<const std::shared_ptr<LiveJoin>*>(data)->get()->at.load();
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  const bool before = join != GST_CLOCK_TIME_NONE && buf && GST_BUFFER_PTS_IS_VALID(buf) && GST_BUFFER_PTS(buf) < join;
  return before ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Sources named src0, src1... get the live probe on their src pads; the media keeps the join.
void AddLiveProbes(GstRTSPMedia* media, GstElement* pipeline) {
  auto join = std::make_shared<LiveJoin>();
  g_object_set_data_full(G_OBJECT(media), kLiveJoinKey, new std::shared_ptr<LiveJoin>(join),
                         [](gpointer p) { delete static_cast<std::shared_ptr<LiveJoin>*>(p); });
  for (int i = 0;; ++i) {
    const std::string name = "src" + std::to_string(i);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), name.c_str());
    if (!src) break;
    if (GstPad* pad = gst_element_get_static_pad(src, "src")) {
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, LiveProbe, new std::shared_ptr<LiveJoin>(join),
                        [](gpointer p) { delete static_cast<std::shared_ptr<LiveJoin>*>(p); });
      gst_object_unref(pad);
    }
    gst_object_unref(src);
  }
}

// The first PLAY of a media sets its join to now.
void JoinAtTheLivePoint(GstRTSPMedia* media) {
  auto* join = static_cast<std::shared_ptr<LiveJoin>*>(g_object_get_data(G_OBJECT(media), kLiveJoinKey));
  if (!join || (*join)->at.load() != GST_CLOCK_TIME_NONE) return;
  GstElement* pipeline = gst_rtsp_media_get_element(media);
  (*join)->at.store(RunningTime(pipeline));
  gst_object_unref(pipeline);
}

// Access units served in a loop through an appsrc: the --file stream, read once into memory,
// and the MPEG-4 clip encoded at start (the live encoder element cannot take the server's
// flush when a shared live media starts playing).
struct FileClip {
  std::vector<std::vector<uint8_t>> units;
  int fps = 25;
  int width = 0;
  int height = 0;
  GstCaps* caps = nullptr;  // of the appsrc
};

bool LoadClip(const std::string& path, FileClip* clip) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> fmtGuard(
      fmt, [](AVFormatContext* f) { avformat_close_input(&f); });
  if (avformat_find_stream_info(fmt, nullptr) < 0) return false;
  const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0 || fmt->streams[index]->codecpar->codec_id != AV_CODEC_ID_H264) return false;
  AVStream* st = fmt->streams[index];
  clip->width = st->codecpar->width;
  clip->height = st->codecpar->height;
  const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) clip->fps = std::max(1, static_cast<int>(av_q2d(rate) + 0.5));

  // Streams from containers carry length-prefixed units; the payloader wants Annex B.
  AVBSFContext* bsf = nullptr;
  const bool avcc = st->codecpar->extradata_size > 0 && st->codecpar->extradata[0] == 1;
  if (avcc) {
    if (av_bsf_alloc(av_bsf_get_by_name("h264_mp4toannexb"), &bsf) < 0) return false;
    avcodec_parameters_copy(bsf->par_in, st->codecpar);
    bsf->time_base_in = st->time_base;
    if (av_bsf_init(bsf) < 0) {
      av_bsf_free(&bsf);
      return false;
    }
  }
  std::unique_ptr<AVBSFContext*, void (*)(AVBSFContext**)> bsfGuard(&bsf, av_bsf_free);
  AVPacket* pkt = av_packet_alloc();
  std::unique_ptr<AVPacket*, void (*)(AVPacket**)> pktGuard(&pkt, av_packet_free);
  constexpr size_t kMaxBytes = 256u << 20;
  size_t total = 0;
  auto keep = [&](AVPacket* p) {
    if (p->size > 0 && total + static_cast<size_t>(p->size) <= kMaxBytes) {
      clip->units.emplace_back(p->data, p->data + p->size);
      total += static_cast<size_t>(p->size);
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == index) {
      if (bsf) {
        if (av_bsf_send_packet(bsf, pkt) == 0) {
          while (av_bsf_receive_packet(bsf, pkt) == 0) {
            keep(pkt);
            av_packet_unref(pkt);
          }
        }
      } else {
        keep(pkt);
      }
    }
    av_packet_unref(pkt);
  }
  return !clip->units.empty();
}

// Two seconds of a moving pattern, 640x480 at 25 fps, one key frame at the start of each loop;
// the configuration (VOS/VOL) goes only into the caps, as a camera's SDP carries it.
bool EncodeMpeg4Clip(FileClip* clip) {
  constexpr int kWidth = 640, kHeight = 480, kFps = 25, kFrames = 50;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (!codec) return false;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  std::unique_ptr<AVCodecContext*, void (*)(AVCodecContext**)> cGuard(&c, avcodec_free_context);
  c->width = kWidth;
  c->height = kHeight;
  c->time_base = AVRational{1, kFps};
  c->framerate = AVRational{kFps, 1};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->gop_size = kFrames;
  c->max_b_frames = 0;
  c->bit_rate = 800000;
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(c, codec, nullptr) < 0) return false;
  AVFrame* f = av_frame_alloc();
  std::unique_ptr<AVFrame*, void (*)(AVFrame**)> fGuard(&f, av_frame_free);
  f->format = c->pix_fmt;
  f->width = kWidth;
  f->height = kHeight;
  if (av_frame_get_buffer(f, 0) < 0) return false;
  AVPacket* pkt = av_packet_alloc();
  std::unique_ptr<AVPacket*, void (*)(AVPacket**)> pktGuard(&pkt, av_packet_free);
  auto drain = [&] {
    while (avcodec_receive_packet(c, pkt) == 0) {
      clip->units.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i <= kFrames; ++i) {
    if (i == kFrames) {
      avcodec_send_frame(c, nullptr);
      drain();
      break;
    }
    if (av_frame_make_writable(f) < 0) return false;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(x + y + i * 5);
    for (int y = 0; y < kHeight / 2; ++y)
      for (int x = 0; x < kWidth / 2; ++x) {
        f->data[1][y * f->linesize[1] + x] = static_cast<uint8_t>(128 + y / 4);
        f->data[2][y * f->linesize[2] + x] = static_cast<uint8_t>(64 + x / 4 + i);
      }
    f->pts = i;
    if (avcodec_send_frame(c, f) < 0) return false;
    drain();
  }
  if (clip->units.empty() || c->extradata_size <= 0) return false;
  clip->fps = kFps;
  clip->width = kWidth;
  clip->height = kHeight;
  GstBuffer* config = gst_buffer_new_memdup(c->extradata, static_cast<gsize>(c->extradata_size));
  clip->caps = gst_caps_new_simple("video/mpeg", "mpegversion", G_TYPE_INT, 4, "systemstream", G_TYPE_BOOLEAN, FALSE,
                                   "width", G_TYPE_INT, kWidth, "height", G_TYPE_INT, kHeight, "framerate",
                                   GST_TYPE_FRACTION, kFps, 1, "codec_data", GST_TYPE_BUFFER, config, nullptr);
  gst_buffer_unref(config);
  return true;
}

// Pushes the clip's access units into one shared media's appsrc at the clip's frame rate,
// looping, until the media is unprepared.
class ClipFeeder {
 public:
  ClipFeeder(const FileClip* clip, GstElement* appsrc) : clip_(clip), appsrc_(GST_ELEMENT(gst_object_ref(appsrc))) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ClipFeeder() {
    stop_ = true;
    thread_.join();
    gst_object_unref(appsrc_);
  }

 private:
  void Run() {
    const int64_t intervalNs = 1000000000LL / clip_->fps;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    size_t index = 0;
    while (!stop_) {
      // The clock and the base time are set one after the other as the pipeline goes to
      // PLAYING; a stamp taken in between would lie hours ahead and hold the stream at the
      // sink for good. Once the source itself is PLAYING both are set.
      GST_OBJECT_LOCK(appsrc_);
      const bool playing = GST_STATE(appsrc_) == GST_STATE_PLAYING;
      GST_OBJECT_UNLOCK(appsrc_);
      const GstClockTime running = playing ? RunningTime(appsrc_) : GST_CLOCK_TIME_NONE;
      if (running != GST_CLOCK_TIME_NONE) {
        // While the media is held back before its first PLAY nothing drains the queue: keep
        // at most a second of units there rather than a backlog that grows without end.
        const bool backedUp = gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_)) >= kMaxQueuedUnits;
        const std::vector<uint8_t>& unit = clip_->units[index];
        if (!backedUp) index = (index + 1) % clip_->units.size();
        if (!backedUp && MonotonicUs() >= g_stallUntilUs.load()) {
          GstBuffer* buf = gst_buffer_new_allocate(nullptr, unit.size(), nullptr);
          gst_buffer_fill(buf, 0, unit.data(), unit.size());
          GST_BUFFER_PTS(buf) = running;
          GST_BUFFER_DTS(buf) = running;
          GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(intervalNs);
          gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buf);  // takes the buffer
        }
      }
      next.tv_nsec += intervalNs;
      while (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  }

  static constexpr guint64 kMaxQueuedUnits = 25;
  const FileClip* clip_;
  GstElement* appsrc_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

FileClip g_clip;
FileClip g_mpeg4Clip;

void OnMediaUnprepared(GstRTSPMedia*, gpointer feeder) { delete static_cast<ClipFeeder*>(feeder); }

// clip: the FileClip that the mount's appsrc "src0" serves, or null.
void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer clipData) {
  GstElement* pipeline = gst_rtsp_media_get_element(media);
  AddLiveProbes(media, pipeline);
  if (const auto* clip = static_cast<const FileClip*>(clipData)) {
    if (GstElement* appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "src0")) {
      g_object_set(appsrc, "caps", clip->caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE,
                   "max-bytes", static_cast<guint64>(64u << 20), "stream-type", GST_APP_STREAM_TYPE_STREAM, nullptr);
      auto* feeder = new ClipFeeder(clip, appsrc);  // owned by the media until unprepared
      g_signal_connect(media, "unprepared", G_CALLBACK(OnMediaUnprepared), feeder);
      gst_object_unref(appsrc);
    }
  }
  gst_object_unref(pipeline);
}

void PrintRequest(const char* method, GstRTSPContext* ctx) {
  const char* path = ctx && ctx->uri && ctx->uri->abspath ? ctx->uri->abspath : "";
  PrintLine(std::string("request ") + method + " " + path);
}

void OnOptions(GstRTSPClient*, GstRTSPContext* ctx, gpointer) { PrintRequest("OPTIONS", ctx); }
void OnDescribe(GstRTSPClient*, GstRTSPContext* ctx, gpointer) { PrintRequest("DESCRIBE", ctx); }
void OnSetup(GstRTSPClient*, GstRTSPContext* ctx, gpointer) { PrintRequest("SETUP", ctx); }
void OnPlay(GstRTSPClient*, GstRTSPContext* ctx, gpointer) { PrintRequest("PLAY", ctx); }
void OnTeardown(GstRTSPClient*, GstRTSPContext* ctx, gpointer) { PrintRequest("TEARDOWN", ctx); }

// Every mount is live: a Range would make the server seek the shared pipeline, flushing it under
// the clients already playing (and, with several PLAYs at once, blocking its streams for good).
// The RTP-Info of a PLAY comes from the last packet sent; the stand-in payloader keeps no
// statistics, so a PLAY that joins a stream whose first client has just started it waits
// (a bounded time) for that packet instead of failing with 500.
GstRTSPStatusCode OnPrePlay(GstRTSPClient*, GstRTSPContext* ctx, gpointer) {
  if (!ctx || !ctx->request) return GST_RTSP_STS_OK;
  gst_rtsp_message_remove_header(ctx->request, GST_RTSP_HDR_RANGE, -1);
  if (ctx->media) JoinAtTheLivePoint(ctx->media);
  if (!ctx->sessmedia || !ctx->media || !gst_rtsp_media_has_completed_sender(ctx->media)) return GST_RTSP_STS_OK;
  constexpr int kStepUs = 5000, kWaitUs = 2000000;
  for (int waited = 0; waited < kWaitUs; waited += kStepUs) {
    if (gchar* info = gst_rtsp_session_media_get_rtpinfo(ctx->sessmedia)) {
      g_free(info);
      break;
    }
    g_usleep(kStepUs);
  }
  return GST_RTSP_STS_OK;
}

void OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer) {
  g_signal_connect(client, "options-request", G_CALLBACK(OnOptions), nullptr);
  g_signal_connect(client, "describe-request", G_CALLBACK(OnDescribe), nullptr);
  g_signal_connect(client, "setup-request", G_CALLBACK(OnSetup), nullptr);
  g_signal_connect(client, "pre-play-request", G_CALLBACK(OnPrePlay), nullptr);
  g_signal_connect(client, "play-request", G_CALLBACK(OnPlay), nullptr);
  g_signal_connect(client, "teardown-request", G_CALLBACK(OnTeardown), nullptr);
}

// The capssetter that stands in as payloader has no "pt" property; the server asks anyway.
void FilterGObjectWarnings(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (message && std::strstr(message, "GstCapsSetter")) return;
  g_log_default_handler(domain, level, message, nullptr);
}

gboolean OnQuit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

gboolean OnStall(gpointer opts) {
  const int seconds = static_cast<const Options*>(opts)->stallSeconds;
  g_stallUntilUs.store(MonotonicUs() + static_cast<int64_t>(seconds) * 1000000);
  PrintLine("stall " + std::to_string(seconds));
  return G_SOURCE_CONTINUE;
}

// Encoders tuned for low cost; shared sources stamped live.
const char kLiveVideo[] = "videotestsrc is-live=true name=src0 pattern=ball ! ";
const char kX264[] = "x264enc tune=zerolatency sliced-threads=false threads=1 speed-preset=ultrafast key-int-max=50 bitrate=1500 ! "
                     "video/x-h264,profile=constrained-baseline ! ";
const char kPcmu[] =
    "audiotestsrc is-live=true name=src1 samplesperbuffer=160 wave=sine ! audio/x-raw,rate=8000,channels=1 ! "
    "audioconvert ! mulawenc ! rtppcmupay name=pay1 pt=0";

// Names the video payloader's output pay0 and adds a=x-dimensions to its SDP.
std::string Dimensions(int width, int height) {
  return "capssetter name=pay0 caps=\"application/x-rtp,a-x-dimensions=(string)\\\"" + std::to_string(width) +
         "," + std::to_string(height) + "\\\"\" ";
}

struct Mount {
  const char* path;
  std::string launch;
  bool shared;
  const FileClip* clip;  // served by the appsrc "src0"
};

std::vector<Mount> Mounts(const Options& opts) {
  std::vector<Mount> m;
  m.push_back({"/h264",
               std::string("( ") + kLiveVideo + "video/x-raw,width=1280,height=720,framerate=25/1 ! " + kX264 +
                   "rtph264pay pt=96 config-interval=-1 ! " + Dimensions(1280, 720) +
                   "audiotestsrc is-live=true name=src1 wave=sine ! audio/x-raw,rate=44100,channels=2 ! "
                   "audioconvert ! voaacenc bitrate=64000 ! rtpmp4gpay name=pay1 pt=97 )",
               true, nullptr});
  m.push_back({"/h265",
               std::string("( ") + kLiveVideo +
                   "video/x-raw,width=640,height=480,framerate=25/1 ! "
                   "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=50 bitrate=800 ! "
                   "rtph265pay pt=96 config-interval=-1 ! " + Dimensions(640, 480) + kPcmu + " )",
               true, nullptr});
  m.push_back({"/mpeg4",
               "( appsrc name=src0 ! mpeg4videoparse ! rtpmp4vpay pt=96 config-interval=0 ! " + Dimensions(640, 480) + kPcmu + " )",
               true, &g_mpeg4Clip});
  // Every client gets its own 5 s clip; its end sends RTCP BYE.
  m.push_back({"/clip",
               std::string("( videotestsrc is-live=true name=src0 num-buffers=125 ! "
                           "video/x-raw,width=640,height=480,framerate=25/1 ! ") + kX264 +
                   "rtph264pay pt=96 config-interval=-1 ! " + Dimensions(640, 480) + ")",
               false, nullptr});
  if (!opts.file.empty())
    m.push_back({"/file",
                 "( appsrc name=src0 ! h264parse ! rtph264pay pt=96 config-interval=-1 ! " +
                     Dimensions(g_clip.width, g_clip.height) + ")",
                 true, &g_clip});
  return m;
}

constexpr int kListenBacklog = 1024;
constexpr int kClientThreads = 16;

// Builds and prepares the shared media of one mount and keeps a reference to its preparation for
// the whole run, so the media is never unprepared when its last client leaves: the server then
// neither rebuilds it under a burst of new clients nor stops its pipeline between clients.
bool PrepareShared(GstRTSPMediaFactory* factory, GstRTSPThreadPool* pool, int port, const char* path) {
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + path;
  GstRTSPUrl* parsed = nullptr;
  if (gst_rtsp_url_parse(url.c_str(), &parsed) != GST_RTSP_OK) return false;
  GstRTSPMedia* media = gst_rtsp_media_factory_construct(factory, parsed);  // the one clients of url share
  gst_rtsp_url_free(parsed);
  g_object_unref(factory);
  if (!media) return false;
  GstRTSPThread* thread = gst_rtsp_thread_pool_get_thread(pool, GST_RTSP_THREAD_TYPE_MEDIA, nullptr);
  if (!thread) return false;
  return gst_rtsp_media_prepare(media, thread);  // takes the thread; the media reference stays held
}

constexpr char kTool[] = "brisca-test-camera";
const char kUsage[] =
    "usage: brisca-test-camera [--port N] [--user U --password P [--auth basic|digest]]\n"
    "                          [--seconds N] [--file PATH] [--stall-seconds N]\n"
    "  --port N           RTSP port on 127.0.0.1 (default 554; 0: any free port)\n"
    "  --user, --password  the one account every mount asks for (default: none asked)\n"
    "  --auth             how it is asked for (default digest)\n"
    "  --seconds N        run time (default 0: until SIGINT or SIGTERM)\n"
    "  --file PATH        H.264 served, looped, on /file\n"
    "  --stall-seconds N  how long SIGUSR1 holds the media back (default 12)\n"
    "  -h, --help         this text\n";

// -1 to go on, else the exit status.
int ParseArgs(int argc, char** argv, Options* o) {
  enum { kPort = 256, kUser, kPassword, kAuth, kSeconds, kFile, kStallSeconds };
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},         {"port", required_argument, nullptr, kPort},
      {"user", required_argument, nullptr, kUser}, {"password", required_argument, nullptr, kPassword},
      {"auth", required_argument, nullptr, kAuth}, {"seconds", required_argument, nullptr, kSeconds},
      {"file", required_argument, nullptr, kFile}, {"stall-seconds", required_argument, nullptr, kStallSeconds},
      {nullptr, 0, nullptr, 0},
  };
  using brisca::tools::NumberOption;
  bool authGiven = false, passwordGiven = false;
  const int status = brisca::tools::ParseOptions(argc, argv, "h", kOptions, kTool, kUsage, [&](int c, const char* v) {
    switch (c) {
      case kPort: return NumberOption(kTool, "--port", v, 0, 65535, &o->port);
      case kUser: o->user = v; return true;
      case kPassword:
        o->password = v;
        passwordGiven = true;
        return true;
      case kAuth:
        o->auth = v;
        authGiven = true;
        if (o->auth == "basic" || o->auth == "digest") return true;
        std::fprintf(stderr, "%s: --auth takes basic or digest, not '%s'\n", kTool, v);
        return false;
      case kSeconds: return NumberOption(kTool, "--seconds", v, 0, brisca::tools::kMaxSeconds, &o->seconds);
      case kFile: o->file = v; return true;
      case kStallSeconds: return NumberOption(kTool, "--stall-seconds", v, 0, 86400, &o->stallSeconds);
    }
    return false;
  });
  if (status >= 0) return status;
  if (const int extra = brisca::tools::OnlyOptions(argc, argv, kTool); extra >= 0) return extra;
  if (o->user.empty() && (authGiven || passwordGiven)) {
    std::fprintf(stderr, "%s: %s without --user\n", kTool, authGiven ? "--auth" : "--password");
    return brisca::tools::UsageError(kTool);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (const int status = ParseArgs(argc, argv, &opts); status >= 0) return status;
  gst_init(nullptr, nullptr);
  g_log_set_handler("GLib-GObject", G_LOG_LEVEL_WARNING, FilterGObjectWarnings, nullptr);
  if (!opts.file.empty()) {
    if (!LoadClip(opts.file, &g_clip)) {
      std::fprintf(stderr, "brisca-test-camera: cannot read H.264 from %s\n", opts.file.c_str());
      return 1;
    }
    const std::string caps =
        "video/x-h264,stream-format=byte-stream,alignment=au,framerate=" + std::to_string(g_clip.fps) + "/1";
    g_clip.caps = gst_caps_from_string(caps.c_str());
  }
  if (!EncodeMpeg4Clip(&g_mpeg4Clip)) {
    std::fprintf(stderr, "brisca-test-camera: cannot encode the MPEG-4 clip\n");
    return 1;
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, "127.0.0.1");
  gst_rtsp_server_set_service(server, std::to_string(opts.port).c_str());
  // Hundreds of clients connect in one burst: room for them in the listen queue, and their
  // requests spread over several threads instead of the single default one.
  gst_rtsp_server_set_backlog(server, kListenBacklog);
  GstRTSPThreadPool* pool = gst_rtsp_server_get_thread_pool(server);
  gst_rtsp_thread_pool_set_max_threads(pool, kClientThreads);
  g_signal_connect(server, "client-connected", G_CALLBACK(OnClientConnected), nullptr);

  const bool withAuth = !opts.user.empty();
  if (withAuth) {
    GstRTSPAuth* auth = gst_rtsp_auth_new();
    GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "user", nullptr);
    if (opts.auth == "basic") {
      gchar* basic = gst_rtsp_auth_make_basic(opts.user.c_str(), opts.password.c_str());
      gst_rtsp_auth_add_basic(auth, basic, token);
      g_free(basic);
      gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_BASIC);
    } else {
      gst_rtsp_auth_add_digest(auth, opts.user.c_str(), opts.password.c_str(), token);
      gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
    }
    gst_rtsp_token_unref(token);
    gst_rtsp_server_set_auth(server, auth);
    g_object_unref(auth);
  }

  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  const std::vector<Mount> list = Mounts(opts);
  std::vector<GstRTSPMediaFactory*> factories;
  for (const Mount& m : list) {
    GstRTSPMediaFactory* f = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(f, m.launch.c_str());
    gst_rtsp_media_factory_set_shared(f, m.shared);
    gst_rtsp_media_factory_set_protocols(f, GST_RTSP_LOWER_TRANS_TCP);
    g_signal_connect(f, "media-configure", G_CALLBACK(OnMediaConfigure), const_cast<FileClip*>(m.clip));
    if (withAuth)
      gst_rtsp_media_factory_add_role(f, "user", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                      GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    factories.push_back(m.shared ? GST_RTSP_MEDIA_FACTORY(g_object_ref(f)) : nullptr);
    gst_rtsp_mount_points_add_factory(mounts, m.path, f);  // takes the factory
  }
  g_object_unref(mounts);

  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "brisca-test-camera: cannot listen on 127.0.0.1:%d\n", opts.port);
    return 1;
  }
  const int port = gst_rtsp_server_get_bound_port(server);
  for (size_t i = 0; i < list.size(); ++i) {
    if (factories[i] && !PrepareShared(factories[i], pool, port, list[i].path)) {
      std::fprintf(stderr, "brisca-test-camera: cannot prepare %s\n", list[i].path);
      return 1;
    }
  }
  g_object_unref(pool);
  for (const Mount& m : list) PrintLine("url rtsp://127.0.0.1:" + std::to_string(port) + m.path);
  PrintLine("ready");

  g_unix_signal_add(SIGINT, OnQuit, loop);
  g_unix_signal_add(SIGTERM, OnQuit, loop);
  g_unix_signal_add(SIGUSR1, OnStall, &opts);
  if (opts.seconds > 0) g_timeout_add_seconds(static_cast<guint>(opts.seconds), OnQuit, loop);
  g_main_loop_run(loop);

  // Feeders of media still prepared run until the end: leave without running static destructors
  // under them.
  std::fflush(stdout);
  std::_Exit(0);
}
