// Ingest cost against ffmpeg and GStreamer. One test camera serves a 2 Mbit/s 720p25 H.264 file
// (made here with ffmpeg's lavfi source) on /file; its stream is already running (a warm-up pull)
// before any measured client connects. For each N, three sides pull N streams from that camera,
// one side after the other, each counted in a window of 20 s:
//   brisca    one brisca-host with N URLs, from its launch to its SIGINT (frames: its summary lines)
//   ffmpeg    N "ffmpeg -c copy -f null" processes, each in its own window from the first frame its
//             -progress reports (frames: -progress; CPU: /proc at both ends of the window)
//   gstreamer one GStreamer application (bench_gst_pull) with N "rtspsrc ! rtph264depay ! fakesink"
//             branches, from its launch to its SIGINT (frames: a buffer probe on each sink's pad)
// Every client of every side must deliver 95 % of 20 s x 25 fps in its window; otherwise the case
// fails and prints no ratio. Line per N:
//   ingest streams=N brisca_cpu_per_stream_s=... ffmpeg_cpu_per_stream_s=... gst_cpu_per_stream_s=...
//          ratio_ffmpeg=... ratio_gst=... brisca_frames=... ffmpeg_frames=... gst_frames=...
//          expected_frames=... brisca_rss_mb=...
// Usage: bench_ingest [N...] (default 1 16 64 256). Needs tools/brisca-host, tools/brisca-test-camera
// and control/libbrisca.so of the same build, bench/bench_gst_pull and ffmpeg.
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
#include <iterator>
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

// outPath, errPath: the child's stdout and stderr ("" for /dev/null).
pid_t Spawn(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath = "") {
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    const auto sink = [devnull](const std::string& path) {
      return path.empty() ? devnull : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    };
    dup2(devnull, STDIN_FILENO);
    dup2(sink(outPath), STDOUT_FILENO);
    dup2(sink(errPath), STDERR_FILENO);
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

// CPU seconds that process pid has used so far (utime and stime of /proc/PID/stat), or -1.
double ProcCpuS(pid_t pid) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// An ffmpeg -progress file read as it grows: the last "frame=" value (-1 before the first).
class ProgressTail {
 public:
  explicit ProgressTail(std::string path) : path_(std::move(path)) {}
  long Poll() {
    std::ifstream f(path_, std::ios::binary);
    if (!f) return frames_;
    f.seekg(at_);
    const std::string chunk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    at_ += static_cast<std::streamoff>(chunk.size());
    pending_ += chunk;
    for (size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      if (pending_.compare(0, 6, "frame=") == 0) frames_ = std::atol(pending_.c_str() + 6);
      pending_.erase(0, end + 1);
    }
    return frames_;
  }

 private:
  std::string path_;
  std::streamoff at_ = 0;
  std::string pending_;
  long frames_ = -1;
};

// N ffmpeg processes, one per stream: one ffmpeg with N inputs opens them one after another
// (about a second each against this camera: 16 inputs left every one of them near 122 of 500
// frames in 20 s), so its later inputs start far into any shared window. Each process is counted
// in its own steady window instead: kSeconds from the first frame its -progress reports, with its
// frames and its CPU (from /proc) taken at both ends, so that neither its process start nor its
// stream set-up is charged to it.
SideResult RunFfmpeg(const std::string& url, int n, const std::string& dir) {
  struct Client {
    pid_t pid;
    ProgressTail progress;
    double t0 = -1, cpu0 = 0;
    long frames0 = 0;
    bool done = false;
  };
  std::vector<Client> clients;
  for (int i = 0; i < n; ++i) {
    const std::string progress = dir + "/ffmpeg-" + std::to_string(i) + ".progress";
    std::remove(progress.c_str());  // a smaller N's file must not be read before ffmpeg makes it anew
    // -copyinkf: count the frames in front of the first key frame too, as the other sides do.
    const pid_t pid = Spawn({"ffmpeg", "-nostdin", "-nostats", "-loglevel", "error", "-rtsp_transport", "tcp",
                             "-timeout", "10000000", "-i", url, "-copyinkf", "-c", "copy", "-f", "null",
                             "-stats_period", "0.1", "-progress", progress, "-"},
                            "", progress + ".err");
    clients.push_back({pid, ProgressTail(progress)});
  }
  SideResult r;
  r.frames.assign(static_cast<size_t>(n), 0);
  const double startBy = NowS() + kSeconds;  // a client with no frame by then stays at 0
  for (int left = n; left > 0;) {
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      if (c.done) continue;
      const long frames = c.progress.Poll();
      const double now = NowS();
      if (c.t0 < 0 && frames > 0) {
        c.t0 = now;
        c.frames0 = frames;
        c.cpu0 = ProcCpuS(c.pid);
      } else if (c.t0 >= 0 && now - c.t0 >= kSeconds) {
        r.frames[i] = frames - c.frames0;
        r.cpuS += std::max(0.0, ProcCpuS(c.pid) - c.cpu0);
        c.done = true;
      } else if (c.t0 < 0 && now >= startBy) {
        c.done = true;
      }
      if (c.done) --left;
    }
    usleep(20000);
  }
  for (const Client& c : clients) kill(c.pid, SIGINT);
  for (const Client& c : clients) r.maxRssKb = std::max(r.maxRssKb, Reap(c.pid, kExitGraceS).maxRssKb);
  for (size_t i = 0; i < clients.size(); ++i) {
    if (r.frames[i] >= kMinFramesPerClient) continue;
    std::string said = ReadFile(dir + "/ffmpeg-" + std::to_string(i) + ".progress.err");
    while (!said.empty() && said.back() == '\n') said.pop_back();
    const size_t last = said.rfind('\n');
    std::fprintf(stderr, "ingest: ffmpeg client %zu: %s; its last message: %s\n", i,
                 clients[i].t0 < 0 ? ("no frame " + std::to_string(kSeconds) + " s after its launch").c_str()
                                   : "short in its window",
                 said.empty() ? "none" : said.c_str() + (last == std::string::npos ? 0 : last + 1));
  }
  return r;
}

SideResult RunGstreamer(const std::string& build, const std::string& url, int n, const std::string& dir) {
  const std::string out = dir + "/gst.out";
  SideResult r = RunFor20s({{build + "/bench/bench_gst_pull", url, std::to_string(n)}}, {out});
  std::map<int, long> frames;
  std::istringstream lines(ReadFile(out));
  for (std::string line; std::getline(lines, line);) {
    int stream = -1;
    long count = 0;
    if (std::sscanf(line.c_str(), "stream=%d frames=%ld", &stream, &count) == 2) frames[stream] = count;
  }
  for (int i = 0; i < n; ++i) r.frames.push_back(frames.count(i) ? frames[i] : 0);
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
      const SideResult g = RunGstreamer(build, url, n, dir);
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
