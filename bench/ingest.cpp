// Ingest cost: one test camera serves a pre-encoded H.264 file on /file; N streams are pulled
// for the same time by one brisca-host and by N "ffmpeg -c copy -f null" processes. Prints
//   ingest streams=N brisca_cpu_per_stream_s=... ffmpeg_cpu_per_stream_s=... ratio=...
//          brisca_frames=... expected_frames=...
// for each N given (default 1, 16 and 64). Needs tools/brisca-host, tools/brisca-test-camera and
// control/libbrisca.so of the same build, and the ffmpeg command.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kSeconds = 20;
constexpr int kFps = 25;

std::string BuildDir() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  std::string p(self, static_cast<size_t>(n));
  p.erase(p.find_last_of('/'));  // bench/
  p.erase(p.find_last_of('/'));
  return p;
}

pid_t Spawn(const std::vector<std::string>& args, int outFd) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (outFd >= 0) dup2(outFd, STDOUT_FILENO);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDERR_FILENO);
    if (outFd < 0) dup2(devnull, STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// CPU seconds (user + system) of a child; killed when it still runs after deadlineS seconds
// (0: no deadline).
double WaitCpu(pid_t pid, int deadlineS = 0) {
  int status = 0;
  rusage ru{};
  bool reaped = false;
  for (int waitedMs = 0; deadlineS > 0 && !reaped; waitedMs += 50) {
    reaped = wait4(pid, &status, WNOHANG, &ru) == pid;
    if (!reaped && waitedMs >= deadlineS * 1000) kill(pid, SIGKILL);
    if (!reaped) usleep(50000);
  }
  if (!reaped) wait4(pid, &status, 0, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 16, 64};
  const std::string build = BuildDir();
  char tmpl[] = "/tmp/brisca-ingest-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string clip = dir + "/clip.mp4";
  // A 30 s clip, so that the 20 s pulls never see it loop back in the middle of a start-up.
  const pid_t enc = Spawn({"ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25", "-t", "30", "-c:v",
                           "libx264", "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p", clip},
                          -1);
  WaitCpu(enc);

  int pipeFd[2];
  if (pipe(pipeFd) != 0) return 1;
  const pid_t cam = Spawn({build + "/tools/brisca-test-camera", "--port", "0", "--file", clip}, pipeFd[1]);
  close(pipeFd[1]);
  std::string url;
  {
    FILE* f = fdopen(pipeFd[0], "r");
    char line[512];
    while (f && fgets(line, sizeof line, f)) {
      std::string l(line);
      if (l.rfind("url ", 0) == 0 && l.find("/file") != std::string::npos) url = l.substr(4, l.find_last_not_of("\r\n") - 3);
      if (l.rfind("ready", 0) == 0) break;
    }
  }
  if (url.empty()) {
    std::fprintf(stderr, "ingest: the test camera did not serve /file\n");
    kill(cam, SIGTERM);
    return 1;
  }

  for (const int n : counts) {
    std::vector<std::string> host = {build + "/tools/brisca-host", "--module", build + "/control/libbrisca.so",
                                     "--seconds", std::to_string(kSeconds)};
    for (int i = 0; i < n; ++i) host.push_back(url);
    int out[2];
    if (pipe(out) != 0) return 1;
    const pid_t h = Spawn(host, out[1]);
    close(out[1]);
    const std::string text = ReadAll(out[0]);
    close(out[0]);
    const double briscaCpu = WaitCpu(h);
    long long frames = 0;
    for (size_t at = text.find("video_frames="); at != std::string::npos; at = text.find("video_frames=", at + 1))
      frames += std::atoll(text.c_str() + at + 13);

    std::vector<pid_t> ff;
    for (int i = 0; i < n; ++i)
      ff.push_back(Spawn({"ffmpeg", "-nostdin", "-rtsp_transport", "tcp", "-timeout", "10000000", "-i", url, "-t", std::to_string(kSeconds),
                          "-c", "copy", "-f", "null", "-"},
                         -1));
    double ffCpu = 0;
    for (pid_t p : ff) ffCpu += WaitCpu(p, kSeconds + 30);

    const double b = briscaCpu / n, f = ffCpu / n;
    std::printf("ingest streams=%d brisca_cpu_per_stream_s=%.3f ffmpeg_cpu_per_stream_s=%.3f ratio=%.2f "
                "brisca_frames=%lld expected_frames=%d\n",
                n, b, f, f > 0 ? b / f : 0.0, frames, n * kSeconds * kFps);
    std::fflush(stdout);
  }
  kill(cam, SIGTERM);
  WaitCpu(cam);
  unlink(clip.c_str());
  rmdir(dir.c_str());
  return 0;
}
