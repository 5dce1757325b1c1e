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
#include <vector>

#include "p2p/session/mv_server_app.h"
#include "tests/support/annexb_file_source.h"
#include "tests/support/fake_p2p_device.h"
#include "tests/support/fake_vendor_device.h"
#include "tools/aac_tone_source.h"

namespace {

const char kUsage[] =
    "usage: brisca-test-p2p-device --id ID --server HOST:PORT --credentials FILE [options]\n"
    "  --credentials FILE   \"user password\" lines; the device logs in to the P2P server with the\n"
    "                       password of user _CMR_ID (or ID); the server's own file will do\n"
    "  --relay-list LIST    the engine's relay list (default none)\n"
    "  --video h264|h265    the codec (default h264)\n"
    "  --video-file FILE    Annex B video of that codec, looped at 25 frames a second (default:\n"
    "                       synthetic frames, a key frame a second)\n"
    "  --audio g711|aac|none  G.711 u-law 8 kHz silence or a 16 kHz AAC-LC tone (default g711)\n"
    "  --refuse-login       refuse every device login\n"
    "  --refuse-start       refuse every stream start\n"
    "  --stall S:D          from S seconds after the first stream start, hold the media D seconds\n"
    "  --drop S             close every session S seconds after the first stream start\n"
    "  --seconds N          run time (default 60; 0: until SIGINT or SIGTERM)\n"
    "Prints \"ready id=ID\" once logged in to the server, then one \"device ...\" line per event.\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

bool Number(const std::string& text, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < 0 || v > max) return false;
  *out = v;
  return true;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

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
  brisca::test::VnlSource synthetic = brisca::test::SyntheticVnlSource(video, audio == "g711" ? "g711" : "none");
  std::shared_ptr<AacToneSource> aac = audio == "aac" ? std::make_shared<AacToneSource>(16000, 1) : nullptr;
  return [synthetic, units = std::move(units), aac, n = uint32_t{0}]() mutable {
    std::vector<brisca::test::VnlSourceFrame> out = synthetic();
    const uint32_t ts = n * 40;
    if (!units.empty()) {
      const brisca::test::AnnexBUnit& u = units[n % units.size()];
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
  std::string id, server, credentials, relayList, video = "h264", videoFile, audio = "g711";
  bool refuseLogin = false, refuseStart = false;
  long seconds = 60, stallAt = -1, stallFor = 0, dropAt = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--refuse-login") {
      refuseLogin = true;
      continue;
    }
    if (a == "--refuse-start") {
      refuseStart = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "--id") id = v;
    else if (a == "--server") server = v;
    else if (a == "--credentials") credentials = v;
    else if (a == "--relay-list") relayList = v;
    else if (a == "--video") video = v;
    else if (a == "--video-file") videoFile = v;
    else if (a == "--audio") audio = v;
    else if (a == "--seconds") {
      if (!Number(v, 100L * 365 * 86400, &seconds)) return Usage();
    } else if (a == "--drop") {
      if (!Number(v, 86400, &dropAt)) return Usage();
    } else if (a == "--stall") {
      const size_t colon = v.find(':');
      if (colon == std::string::npos || !Number(v.substr(0, colon), 86400, &stallAt) ||
          !Number(v.substr(colon + 1), 86400, &stallFor))
        return Usage();
    } else {
      return Usage();
    }
  }
  if (id.empty() || server.empty() || credentials.empty() || (video != "h264" && video != "h265") ||
      (audio != "g711" && audio != "aac" && audio != "none"))
    return Usage();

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
