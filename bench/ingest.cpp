// Ingest cost against ffmpeg and GStreamer. One test camera serves a 2 Mbit/s 720p25 H.264 file
// (made here with ffmpeg's lavfi source) on /file; its stream is already running (a warm-up pull)
// before any measured client connects. For each N, three sides pull N streams from that camera,
// one side after the other, each for the same 20 s of wall time from its launch to its SIGINT:
//   brisca    one brisca-host with N URLs (frames: its summary lines)
//   ffmpeg    N "ffmpeg -c copy -f null" processes (frames: their -progress output)
//   gstreamer one gst-launch-1.0 with N "rtspsrc ! rtph264depay ! fpsdisplaysink" branches
//             (frames: the sinks' rendered counts, reported every 200 ms)
// Every client of every side must deliver 95 % of 20 s x 25 fps; otherwise the case fails and
// prints no ratio. Line per N:
//   ingest streams=N brisca_cpu_per_stream_s=... ffmpeg_cpu_per_stream_s=... gst_cpu_per_stream_s=...
//          ratio_ffmpeg=... ratio_gst=... brisca_frames=... ffmpeg_frames=... gst_frames=...
//          expected_frames=... brisca_rss_mb=...
// Usage: bench_ingest [N...] (default 1 16 64 256). Needs tools/brisca-host, tools/brisca-test-camera
// and control/libbrisca.so of the same build, ffmpeg and gst-launch-1.0.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <stdexcept>
#include <vector>

#include "tests/support/test_camera.h"

namespace {

constexpr int kSeconds = 20;
constexpr int kFps = 25;
constexpr long kFramesPerClient = static_cast<long>(kSeconds) * kFps;
constexpr long kMinFramesPerClient = kFramesPerClient * 95 / 100;
constexpr int kExitGraceS = 15;  // after SIGINT, before SIGKILL

std::string BuildDir() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  std::string p(self, static_cast<size_t>(n));
  p.erase(p.find_last_of('/'));  // bench/
  p.erase(p.find_last_of('/'));
  return p;
}

double NowS() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// outPath: the child's stdout ("" for /dev/null), or outFd when outPath is empty and outFd >= 0.
pid_t Spawn(const std::vector<std::string>& args, const std::string& outPath, int outFd = -1) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    const int out = !outPath.empty() ? open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                     : (outFd >= 0 ? outFd : devnull);
    dup2(devnull, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

struct Usage {
  double cpuS = 0;
  long maxRssKb = 0;
};

// Waits for the child, SIGKILLing it when it is still there deadlineS seconds from now.
Usage Reap(pid_t pid, double deadlineS) {
  const double until = NowS() + deadlineS;
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, WNOHANG, &ru) != pid) {
    if (NowS() >= until) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &ru);
      break;
    }
    usleep(20000);
  }
  Usage u;
  u.cpuS = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  u.maxRssKb = ru.ru_maxrss;
  return u;
}

void SleepUntil(double t) {
  const double left = t - NowS();
  if (left > 0) usleep(static_cast<useconds_t>(left * 1e6));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The number after the last occurrence of key in text, or -1.
long LastNumberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.rfind(key);
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size());
}

// What one side delivered: frames per client, CPU of all its processes, peak RSS of the largest.
struct SideResult {
  std::vector<long> frames;
  double cpuS = 0;
  long maxRssKb = 0;

  long Total() const {
    long t = 0;
    for (long f : frames) t += std::max(0L, f);
    return t;
  }
  int Short() const {
    return static_cast<int>(std::count_if(frames.begin(), frames.end(), [](long f) { return f < kMinFramesPerClient; }));
  }
  long Min() const { return frames.empty() ? 0 : *std::min_element(frames.begin(), frames.end()); }
  void Add(const Usage& u) {
    cpuS += u.cpuS;
    maxRssKb = std::max(maxRssKb, u.maxRssKb);
  }
};

// Launches the commands together (stdout of each to its file in outs, "" for none), stops them
// all with SIGINT the same 20 s later and adds up their CPU; the frames are the caller's to read.
SideResult RunFor20s(const std::vector<std::vector<std::string>>& commands, const std::vector<std::string>& outs) {
  std::vector<pid_t> pids;
  const double t0 = NowS();
  for (size_t i = 0; i < commands.size(); ++i) pids.push_back(Spawn(commands[i], outs[i]));
  SleepUntil(t0 + kSeconds);
  for (pid_t p : pids) kill(p, SIGINT);
  SideResult r;
  for (pid_t p : pids) r.Add(Reap(p, kExitGraceS));
  return r;
}

SideResult RunBrisca(const std::string& build, const std::string& url, int n, const std::string& dir) {
  std::vector<std::string> args = {build + "/tools/brisca-host", "--module", build + "/control/libbrisca.so",
                                   "--seconds", "0"};
  for (int i = 0; i < n; ++i) args.push_back(url);
  const std::string out = dir + "/brisca.out";
  SideResult r = RunFor20s({args}, {out});
  const std::string text = ReadFile(out);
  for (size_t at = text.find("summary "); at != std::string::npos; at = text.find("summary ", at + 1)) {
    const size_t f = text.find("video_frames=", at);
    r.frames.push_back(f == std::string::npos ? 0 : std::atol(text.c_str() + f + 13));
  }
  r.frames.resize(static_cast<size_t>(n), 0);  // streams that never reported count as empty
  return r;
}

SideResult RunFfmpeg(const std::string& url, int n, const std::string& dir) {
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> progress;
  for (int i = 0; i < n; ++i) {
    progress.push_back(dir + "/ffmpeg-" + std::to_string(i) + ".progress");
    // -copyinkf: count the frames in front of the first key frame too, as the other sides do.
    commands.push_back({"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-timeout", "10000000",
                        "-i", url, "-copyinkf", "-c", "copy", "-f", "null", "-progress", progress.back(), "-"});
  }
  SideResult r = RunFor20s(commands, std::vector<std::string>(commands.size()));
  for (const std::string& p : progress) r.frames.push_back(std::max(0L, LastNumberAfter(ReadFile(p), "frame=")));
  return r;
}

SideResult RunGstreamer(const std::string& url, int n, const std::string& dir) {
  std::vector<std::string> args = {"gst-launch-1.0", "-v"};
  for (int i = 0; i < n; ++i) {
    for (const std::string& a :
         {std::string("rtspsrc"), "location=" + url, std::string("protocols=tcp"), std::string("latency=0"),
          std::string("!"), std::string("rtph264depay"), std::string("!"), std::string("fpsdisplaysink"),
          "name=s" + std::to_string(i), std::string("text-overlay=false"), std::string("video-sink=fakesink"),
          std::string("sync=false"), std::string("fps-update-interval=200")})
      args.push_back(a);
  }
  const std::string out = dir + "/gst.out";
  SideResult r = RunFor20s({args}, {out});
  // "/GstPipeline:pipeline0/GstFPSDisplaySink:s7: last-message = rendered: 498, dropped: 0, ..."
  std::map<int, long> last;
  std::istringstream lines(ReadFile(out));
  for (std::string line; std::getline(lines, line);) {
    const size_t sink = line.find("GstFPSDisplaySink:s");
    const size_t rendered = line.find("rendered: ");
    if (sink == std::string::npos || rendered == std::string::npos) continue;
    last[std::atoi(line.c_str() + sink + 19)] = std::atol(line.c_str() + rendered + 10);
  }
  for (int i = 0; i < n; ++i) r.frames.push_back(last.count(i) ? last[i] : 0);
  return r;
}

std::string Ratio(double a, double b, bool ok) {
  if (!ok || b <= 0) return "none";
  char s[32];
  std::snprintf(s, sizeof s, "%.2f", a / b);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 16, 64, 256};
  signal(SIGPIPE, SIG_IGN);
  const std::string build = BuildDir();
  char tmpl[] = "/tmp/brisca-ingest-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string clip = dir + "/clip.mp4";
  // 30 s, so that a 20 s pull never sees it loop back in the middle of a start-up.
  if (!brisca::test::TestCamera::MakeClip(clip, 30)) {
    std::fprintf(stderr, "ingest: ffmpeg could not make the clip\n");
    return 1;
  }

  int failed = 0;
  try {
    const brisca::test::TestCamera camera({"--file", clip});
    const std::string url = camera.Url("/file");
    // Warm-up: the shared stream starts with its first client and keeps running after it.
    const pid_t warm = Spawn({build + "/tools/brisca-host", "--module", build + "/control/libbrisca.so", "--seconds",
                              "2", url},
                             "");
    Reap(warm, 30);

    for (const int n : counts) {
      if (n <= 0) continue;
      const SideResult b = RunBrisca(build, url, n, dir);
      const SideResult f = RunFfmpeg(url, n, dir);
      const SideResult g = RunGstreamer(url, n, dir);
      const bool ok = b.Short() == 0 && f.Short() == 0 && g.Short() == 0;
      const double bc = b.cpuS / n, fc = f.cpuS / n, gc = g.cpuS / n;
      std::printf("ingest streams=%d brisca_cpu_per_stream_s=%.3f ffmpeg_cpu_per_stream_s=%.3f "
                  "gst_cpu_per_stream_s=%.3f ratio_ffmpeg=%s ratio_gst=%s brisca_frames=%ld ffmpeg_frames=%ld "
                  "gst_frames=%ld expected_frames=%ld brisca_rss_mb=%.1f\n",
                  n, bc, fc, gc, Ratio(bc, fc, ok).c_str(), Ratio(bc, gc, ok).c_str(), b.Total(), f.Total(), g.Total(),
                  kFramesPerClient * n, static_cast<double>(b.maxRssKb) / 1024.0);
      if (!ok) {
        ++failed;
        std::printf("ingest streams=%d failed: clients below %ld frames: brisca %d (fewest %ld), ffmpeg %d (fewest %ld), "
                    "gst %d (fewest %ld)\n",
                    n, kMinFramesPerClient, b.Short(), b.Min(), f.Short(), f.Min(), g.Short(), g.Min());
      }
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ingest: %s\n", e.what());
    failed = 1;
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "ingest: could not remove %s\n", dir.c_str());
  return failed == 0 ? 0 : 1;
}
