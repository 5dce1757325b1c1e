// A fake device behind the P2P engine for trying p2p:// streams: a camera-mode engine instance
// that logs in to a P2P server, answers the vendor messages on every session and streams
// synthetic or file video with G.711 or AAC audio, with fault modes for tests.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "p2p/session/mv_server_app.h"
#include "tests/support/annexb_file_source.h"
#include "tests/support/fake_p2p_device.h"
#include "tests/support/fake_vendor_device.h"
#include "tools/aac_tone_source.h"
#include "tools/tool_options.h"

namespace {

const char kUsage[] =
    "usage: brisca-test-p2p-device --id ID --server HOST:PORT --credentials FILE [options]\n"
    "  --credentials FILE   \"user password\" lines; the device logs in to the P2P server with the\n"
    "                       password of user _CMR_ID (or ID); the server's own file will do\n"
    "  --relay-list LIST    the engine's relay list (default none)\n"
    "  --video h264|h265    the codec (default h264)\n"
    "  --video-file FILE    Annex B video of that codec, looped at 25 frames a second, announced\n"
    "                       at its own picture size (default: synthetic frames, a key frame a\n"
    "                       second, announced as 704x576)\n"
    "  --audio g711|aac|none  G.711 u-law 8 kHz silence or a 16 kHz AAC-LC tone (default g711)\n"
    "  --refuse-login       refuse every device login\n"
    "  --refuse-start       refuse every stream start\n"
    "  --stall S:D          from S seconds after the first stream start, hold the media D seconds\n"
    "  --drop S             close every session S seconds after the first stream start\n"
    "  --seconds N          run time (default 60; 0: until SIGINT or SIGTERM)\n"
    "  -h, --help           this text\n"
    "Prints \"ready id=ID\" once logged in to the server, then one \"device ...\" line per event.\n";

constexpr char kTool[] = "brisca-test-p2p-device";

// The picture size of an Annex B file as FFmpeg reads it; {0, 0} when it cannot tell.
std::pair<int, int> PictureSize(const std::string& path, bool h265) {
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), av_find_input_format(h265 ? "hevc" : "h264"), nullptr) < 0) return {};
  std::pair<int, int> size;
  if (avformat_find_stream_info(ctx, nullptr) >= 0 && ctx->nb_streams > 0)
    size = {ctx->streams[0]->codecpar->width, ctx->streams[0]->codecpar->height};
  avformat_close_input(&ctx);
  return size;
}

// Returns false only when the file can't be opened; an empty file succeeds with an empty string,
// so callers must check the content themselves.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Keeps lines from different threads whole. The flush in Print matters when stdout is a pipe,
// where buffering would otherwise hold the "ready" line back from a waiting script.
std::mutex g_out;
void Print(const std::string& line) {
  std::lock_guard<std::mutex> g(g_out);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Video of a file or synthetic, with the chosen audio, one 40 ms interval per call.
brisca::test::VnlSource MakeSource(const std::string& video, std::vector<brisca::test::AnnexBUnit> units,
                                   const std::string& audio) {
  if (units.empty() && audio != "aac") return brisca::test::SyntheticVnlSource(video, audio);
  // The synthetic source still runs under file video, because it supplies the G.711 frames. For
  // AAC it is asked for no audio, so the tone is the only sound.
  brisca::test::VnlSource synthetic = brisca::test::SyntheticVnlSource(video, audio == "g711" ? "g711" : "none");
  // Held by shared_ptr so that copies of the lambda share one tone generator.
  std::shared_ptr<AacToneSource> aac = audio == "aac" ? std::make_shared<AacToneSource>(16000, 1) : nullptr;
  return [synthetic, units = std::move(units), aac, n = uint32_t{0}]() mutable {
    std::vector<brisca::test::VnlSourceFrame> out = synthetic();
    const uint32_t ts = n * 40;
    if (!units.empty()) {
      // The index wraps but the timestamp doesn't: with 50 units, call 50 sends unit 0 again at
      // 2000 ms.
      const brisca::test::AnnexBUnit& u = units[n % units.size()];
      // Relies on the synthetic source putting its video frame first; audio behind it is kept.
      out[0] = {static_cast<uint8_t>(u.key ? 1 : 0), ts, u.data};
    }
    if (aac)
      for (auto& [at, frame] : aac->Until(ts + 40)) out.push_back({2, at, std::move(frame)});
    ++n;
    return out;
  };
}

}  // namespace

int main(int argc, char** argv) {
  enum { kId = 256, kServer, kCredentials, kRelayList, kVideo, kVideoFile, kAudio, kRefuseLogin, kRefuseStart,
         kStall, kDrop, kSeconds };
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"id", required_argument, nullptr, kId},
      {"server", required_argument, nullptr, kServer},
      {"credentials", required_argument, nullptr, kCredentials},
      {"relay-list", required_argument, nullptr, kRelayList},
      {"video", required_argument, nullptr, kVideo},
      {"video-file", required_argument, nullptr, kVideoFile},
      {"audio", required_argument, nullptr, kAudio},
      {"refuse-login", no_argument, nullptr, kRefuseLogin},
      {"refuse-start", no_argument, nullptr, kRefuseStart},
      {"stall", required_argument, nullptr, kStall},
      {"drop", required_argument, nullptr, kDrop},
      {"seconds", required_argument, nullptr, kSeconds},
      {nullptr, 0, nullptr, 0},
  };
  using brisca::tools::NumberOption;
  std::string id, server, credentials, relayList, video = "h264", videoFile, audio = "g711";
  bool refuseLogin = false, refuseStart = false;
  long seconds = 60, stallAt = -1, stallFor = 0, dropAt = -1;
  const int status = brisca::tools::ParseOptions(argc, argv, "h", kOptions, kTool, kUsage, [&](int c, const char* v) {
    switch (c) {
      case kId: id = v; return true;
      case kServer: server = v; return true;
      case kCredentials: credentials = v; return true;
      case kRelayList: relayList = v; return true;
      case kVideo: video = v; return true;
      case kVideoFile: videoFile = v; return true;
      case kAudio: audio = v; return true;
      case kRefuseLogin: refuseLogin = true; return true;
      case kRefuseStart: refuseStart = true; return true;
      case kSeconds: return NumberOption(kTool, "--seconds", v, 0, brisca::tools::kMaxSeconds, &seconds);
      case kDrop: return NumberOption(kTool, "--drop", v, 0, 86400, &dropAt);
      case kStall: {
        const std::string text = v;
        const size_t colon = text.find(':');
        if (colon != std::string::npos)
          return NumberOption(kTool, "--stall's S", text.substr(0, colon).c_str(), 0, 86400, &stallAt) &&
                 NumberOption(kTool, "--stall's D", text.substr(colon + 1).c_str(), 0, 86400, &stallFor);
        std::fprintf(stderr, "%s: --stall takes S:D, not '%s'\n", kTool, v);
        return false;
      }
    }
    return false;
  });
  if (status >= 0) return status;
  if (const int extra = brisca::tools::OnlyOptions(argc, argv, kTool); extra >= 0) return extra;
  const char* wrong = nullptr;
  if (id.empty() || server.empty() || credentials.empty())
    wrong = "--id, --server and --credentials are needed";
  else if (video != "h264" && video != "h265")
    wrong = "--video takes h264 or h265";
  else if (audio != "g711" && audio != "aac" && audio != "none")
    wrong = "--audio takes g711, aac or none";
  if (wrong) {
    std::fprintf(stderr, "%s: %s\n", kTool, wrong);
    return brisca::tools::UsageError(kTool);
  }

  std::string password;
  {
    size_t bad = 0;
    std::vector<MvCredential> users;
    if (!mvReadCredentials(credentials.c_str(), &users, &bad)) {
      std::fprintf(stderr, "brisca-test-p2p-device: cannot read %s\n", credentials.c_str());
      return 1;
    }
    for (MvCredential& u : users) {
      if (password.empty() && (u.user == "_CMR_" + id || u.user == id)) password = u.pass;
      explicit_bzero(u.pass.data(), u.pass.size());
    }
    if (bad != 0 || password.empty()) {
      std::fprintf(stderr, "brisca-test-p2p-device: %s holds no line for _CMR_%s\n", credentials.c_str(), id.c_str());
      return 1;
    }
  }

  std::vector<brisca::test::AnnexBUnit> units;
  brisca::test::VnlStreamMedia media;
  media.video = video == "h265" ? "H265" : "H264";
  if (!videoFile.empty()) {
    std::string bytes;
    if (!ReadFile(videoFile, &bytes) || (units = brisca::test::SplitAnnexB(bytes, video == "h265")).empty()) {
      std::fprintf(stderr, "brisca-test-p2p-device: %s holds no %s pictures\n", videoFile.c_str(), video.c_str());
      return 1;
    }
    media.config = brisca::test::ParameterSetsHex(units, video == "h265");
    if (const auto [width, height] = PictureSize(videoFile, video == "h265"); width > 0 && height > 0) {
      media.width = width;
      media.height = height;
    }
  }
  if (audio == "aac") {
    media.audio = "AAC";
    media.sampleRate = 16000;
    media.audioBitrate = 32000;
  }

  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  brisca::test::FakeP2PDeviceOptions o;
  o.deviceId = id;
  o.serverPassword = password;
  explicit_bzero(password.data(), password.size());
  o.server = server;
  o.relayList = relayList;
  o.answers.loginFlag = refuseLogin ? "-1" : "0";
  o.answers.startFlag = refuseStart ? "-1" : "0";
  o.answers.startBody = brisca::test::VnlStartReplyBody(77, audio != "none", media);
  o.source = MakeSource(video, std::move(units), audio);
  o.stallAtMs = stallAt < 0 ? -1 : stallAt * 1000;
  o.stallForMs = stallFor * 1000;
  o.dropAtMs = dropAt < 0 ? -1 : dropAt * 1000;
  o.note = [](const std::string& line) { Print("device " + line); };
  brisca::test::FakeP2PDevice device(std::move(o));
  if (device.InitResult() != 0) {
    std::fprintf(stderr, "brisca-test-p2p-device: the engine did not start: %d\n", device.InitResult());
    return 1;
  }
  bool ready = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (!ready && device.WaitLoggedIn(0)) {
      ready = true;
      Print("ready id=" + id);
    }
    timespec wait{0, 100 * 1000000L};
    if (seconds != 0 && std::chrono::steady_clock::now() >= end) break;
    if (sigtimedwait(&stops, nullptr, &wait) > 0) break;
  }
  Print("device frames=" + std::to_string(device.FramesSent()) + " sessions=" + std::to_string(device.Sessions()));
  return 0;
}
