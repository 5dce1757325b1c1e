#include "control/util/debug_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "control/util/debug_config.h"
#include "control/util/debug_scrub.h"
#include "platform/drives.h"

namespace {

constexpr char kTag[] = "BSC";
constexpr size_t kLineBytes = 10240;  // a text or a line holds at most 10239 bytes
constexpr uint32_t kLinesPerFile = 20000;
constexpr uint16_t kDefaultMonitorPort = 3000;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// File and socket state; guarded by g_logLock.
struct LogState {
  int level = 10;
  std::string monitorIp;
  std::string folder;
  uint16_t envPort = 0;
  char startTime[16] = "";
  std::unique_ptr<FILE, FileCloser> file;
  uint32_t lineCount = 0;
  uint32_t fileIndex = 0;
  int lastDay = 0;
  int sock = -1;
};

// Guards the reference count and the start and stop of the log.
std::mutex g_lifeMutex;
int g_refCount = 0;

// Static for the life of the process, so a late writer never meets a deleted lock.
std::mutex g_logLock;
LogState g_log;

// Changed under g_logLock; read without it on the fast path.
std::atomic<int> g_fileOn{0};
std::atomic<int> g_netOn{0};
std::atomic<int> g_stderrOn{0};
std::atomic<int> g_showFileLine{0};
std::atomic<int> g_showP2PLog{0};

std::atomic<uint16_t> g_portSetting{0};
std::atomic<DebugClock> g_clock{nullptr};

std::tm LocalNow() {
  const DebugClock clock = g_clock.load();
  const std::time_t t = clock ? clock() : std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// The whole value must be a decimal number from 1 to 65535; "3000x", "0" or "70000" give 0, which
// SendLocked takes as not set.
uint16_t EnvMonitorPort() {
  const char* v = std::getenv("BRISCA_LOG_MONITOR_PORT");
  if (!v || !*v) return 0;
  char* end = nullptr;
  const long port = std::strtol(v, &end, 10);
  return (*end == '\0' && port > 0 && port <= 65535) ? static_cast<uint16_t>(port) : 0;
}

// BRISCA_LOG_STDERR=1 adds stderr to the outputs, whatever the configuration file says.
bool EnvStderr() {
  const char* v = std::getenv("BRISCA_LOG_STDERR");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// The line without its CR LF (and the text's own line ends before it), ended by LF.
void WriteStderrLocked(const char* line, size_t len) {
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
  std::fwrite(line, 1, len, stderr);
  std::fputc('\n', stderr);
}

void CloseSocketLocked() {
  if (g_log.sock < 0) return;
  shutdown(g_log.sock, SHUT_RDWR);
  close(g_log.sock);
  g_log.sock = -1;
}

// Picks the file before writing. A new day closes the open file and restarts at index 0; otherwise
// lines are counted, and with 20000 counted the next line closes the file and opens index 1. Needs
// g_logLock.
void WriteFileLocked(const std::tm& now, const char* line, size_t len) {
  if (g_log.file && now.tm_mday != g_log.lastDay) {
    g_log.file.reset();
    g_log.lineCount = 0;
    g_log.fileIndex = 0;
  } else if (g_log.lineCount < kLinesPerFile) {
    ++g_log.lineCount;
  } else {
    g_log.file.reset();
    ++g_log.fileIndex;
    g_log.lineCount = 0;
  }
  g_log.lastDay = now.tm_mday;
  if (!g_log.file) {
    char name[512];
    std::snprintf(name, sizeof name, "%s\\%s_%04d%02d%02d_%s_%u.log", g_log.folder.c_str(), kTag,
                  now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, g_log.startTime, g_log.fileIndex);
    // Append mode keeps what an earlier run left under the same name, and 'e' keeps the descriptor
    // from programs started by exec.
    g_log.file.reset(std::fopen(brisca::MapWindowsPath(name).c_str(), "ae"));
  }
  if (!g_log.file) return;  // the line is lost; the next one tries again
  std::fwrite(line, 1, len, g_log.file.get());
  // Flushed for each line, so a crash of the process does not lose lines still in the stdio
  // buffer.
  std::fflush(g_log.file.get());
}

// 0 when sent or no socket could be made; -1 on a short send.
int SendLocked(const char* line, size_t len) {
  if (g_log.sock < 0) {
    g_log.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_log.sock < 0) return 0;
  }
  uint16_t port = g_portSetting.load();
  // Chosen anew for each line, so a changed port setting applies at once; the environment value is
  // the one taken at the last load.
  if (port == 0) port = g_log.envPort ? g_log.envPort : kDefaultMonitorPort;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, g_log.monitorIp.empty() ? "127.0.0.1" : g_log.monitorIp.c_str(), &to.sin_addr);
  // MSG_DONTWAIT keeps a full send buffer from holding up the threads that wait for g_logLock.
  const ssize_t sent = sendto(g_log.sock, line, len, MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent < 0 || static_cast<size_t>(sent) < len) {
    // With the socket closed, the next line starts with a new one.
    CloseSocketLocked();
    return -1;
  }
  return 0;
}

void DebugInitLoad() {
  const std::tm now = LocalNow();
  {
    std::lock_guard lock(g_logLock);
    g_fileOn = 0;
    g_netOn = 0;
    g_showFileLine = 0;
    g_showP2PLog = 0;
    g_log.level = 10;
    g_log.monitorIp.clear();
    g_log.folder.clear();
    g_log.file.reset();
    g_log.lineCount = 0;
    g_log.fileIndex = 0;
    g_log.lastDay = 0;
    CloseSocketLocked();
    g_log.envPort = EnvMonitorPort();
    g_stderrOn = EnvStderr();
    std::snprintf(g_log.startTime, sizeof g_log.startTime, "%02d%02d%02d", now.tm_hour, now.tm_min,
                  now.tm_sec);
  }
  if (const auto text = DebugReadConfigFile()) {
    const DebugConfig cfg = DebugParseConfig(*text);
    std::lock_guard lock(g_logLock);
    g_log.level = cfg.level;
    g_log.monitorIp = cfg.monitorIp;
    g_log.folder = cfg.folder;
    g_showFileLine = cfg.showFileLine;
    g_showP2PLog = cfg.showP2PLog;
    g_fileOn = cfg.file;
    g_netOn = cfg.network;
  }
  BSC_LOG(nullptr, "%s Build %s %s\r\n", kTag, __DATE__, __TIME__);
}

}  // namespace

int DebugInit() {
  std::lock_guard life(g_lifeMutex);
  const int count = ++g_refCount;
  if (count == 1)
    DebugInitLoad();  // Windows Sockets need no start here
  else
    BSC_LOG(nullptr, "DebugInit() count=%d!", count);
  return 0;
}

int DebugRelease() {
  std::lock_guard life(g_lifeMutex);
  const int count = --g_refCount;
  if (count > 0) return 0;
  if (count < 0) {
    BSC_LOG(nullptr, "DebugRelease() count=%d,调用DebugRelease比调用DebugInit多!", count);
    g_refCount = 0;  // an extra release must not keep the next start from loading
    return 0;
  }
  BSC_LOG(nullptr, "DebugRelease %s %s %s\n", kTag, __DATE__, __TIME__);
  std::lock_guard lock(g_logLock);
  g_fileOn = 0;
  g_netOn = 0;
  g_stderrOn = 0;
  g_log.file.reset();
  CloseSocketLocked();
  return 0;
}

int DebugLog(const char* func, const char* file, int line, int level, const void* obj, const char* fmt, ...) {
  if (!g_fileOn.load(std::memory_order_relaxed) && !g_netOn.load(std::memory_order_relaxed) &&
      !g_stderrOn.load(std::memory_order_relaxed))
    return -1;

  // Scrub the whole text before it is cut, so a cut never leaves half a credential behind.
  char text[kLineBytes];
  std::string longText;
  char* body = text;
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int need = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  size_t textLen = need < 0 ? 0 : static_cast<size_t>(need);
  if (textLen >= sizeof text) {
    longText.resize(textLen + 1);
    std::vsnprintf(longText.data(), longText.size(), fmt, again);
    body = longText.data();
  }
  va_end(again);
  textLen = std::min(DebugScrubCredentials(body, textLen), kLineBytes - 1);
  body[textLen] = '\0';

  const std::tm now = LocalNow();
  char stamp[128];
  std::snprintf(stamp, sizeof stamp, "%02d-%02d %02d:%02d:%02d,this=0x%x,Tid=0x%X", now.tm_mon + 1,
                now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec,
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(obj)), static_cast<unsigned>(gettid()));

  char out[kLineBytes];
  const int n = g_showFileLine.load(std::memory_order_relaxed)
                    ? std::snprintf(out, sizeof out, "%s:%s-----------fun=%s,file:%s,line:%d,%s\r\n", kTag,
                                    body, func ? func : "", file ? file : "", line, stamp)
                    : std::snprintf(out, sizeof out, "%s:%s,%s\r\n", kTag, stamp, body);
  size_t len = n < 0 ? 0 : static_cast<size_t>(n);
  if (len > kLineBytes - 1) {  // a cut line still ends its line
    len = kLineBytes - 1;
    out[len - 2] = '\r';
    out[len - 1] = '\n';
  }

  int result = 0;
  std::lock_guard lock(g_logLock);
  if (g_fileOn) WriteFileLocked(now, out, len);
  if (g_netOn && SendLocked(out, len) < 0) result = -1;
  if (g_stderrOn) WriteStderrLocked(out, len);
  if (!g_fileOn && !g_netOn && !g_stderrOn) result = -1;  // stopped while this line was being made
  return result;
}

int DebugShowP2PLog() { return g_showP2PLog.load(std::memory_order_relaxed); }

void DebugSetLogSettings(const DebugLogSettings& settings) {
  // These are two separate atomics, so a line logged meanwhile may use the new port with the old
  // clock.
  g_portSetting = settings.monitorPort;
  g_clock = settings.clock;
}

DebugLogSettings DebugGetLogSettings() { return {g_portSetting.load(), g_clock.load()}; }
