#include "control/util/debug_config.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <fstream>
#include <iterator>

#include "platform/drives.h"
#include "platform/path_safety.h"

namespace {

constexpr uint64_t kLowFreeBytes = 0x1400000;  // 20 MiB

// Where a key stands: absent, present without a ';' after it, or with its value.
struct KeyValue {
  bool present = false;
  bool terminated = false;
  std::string_view value;
};

// The first occurrence of the key wins, wherever it stands in the text. "level=3;" gives the value
// "3", while "level=3" at the end of the text is present but not terminated.
KeyValue FindKey(std::string_view text, std::string_view key) {
  KeyValue kv;
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return kv;
  kv.present = true;
  const size_t start = at + key.size();
  const size_t end = text.find(';', start);
  if (end == std::string_view::npos) return kv;
  kv.terminated = true;
  kv.value = text.substr(start, end - start);
  return kv;
}

// As atoi reads it, clamped to the int range instead of overflowing.
int ToInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    v = v * 10 + (s[i] - '0');
    // Stops before v can overflow. The limit is one above INT_MAX so that -2147483648 still comes
    // out exactly.
    if (v > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// An absent key writes 0 over the default, so level becomes 0 rather than 10; a key with no ';'
// after it leaves the default.
void ReadInt(std::string_view text, std::string_view key, int& out) {
  const KeyValue kv = FindKey(text, key);
  if (!kv.present)
    out = 0;
  else if (kv.terminated)
    out = ToInt(kv.value);
}

bool IsDirectory(const std::string& windowsPath) {
  struct stat st{};
  return stat(brisca::MapWindowsPath(windowsPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

DebugConfig DebugParseKeys(std::string_view text) {
  DebugConfig cfg;
  ReadInt(text, "file=", cfg.file);
  ReadInt(text, "network=", cfg.network);
  ReadInt(text, "level=", cfg.level);
  ReadInt(text, "showfileline=", cfg.showFileLine);
  ReadInt(text, "showp2plog=", cfg.showP2PLog);

  if (const KeyValue ip = FindKey(text, "monitor_ip="); ip.terminated) {
    const std::string cut(ip.value.substr(0, DebugConfig::kMonitorIpMax));
    in_addr addr{};
    // c_str() would end at an embedded NUL, so such a value is refused before inet_pton sees only
    // its first part.
    if (cut.find('\0') == std::string::npos && inet_pton(AF_INET, cut.c_str(), &addr) == 1)
      cfg.monitorIp = cut;
  }

  if (const KeyValue path = FindKey(text, "debugfilepath="); path.terminated) {
    cfg.folder = std::string(path.value.substr(0, DebugConfig::kFolderMax));
    cfg.folderGiven = true;
  }
  return cfg;
}

std::string DebugCheckFolder(const std::string& value) {
  if (value.empty() || value.find('\0') != std::string::npos) return "c:";
  mkdir(brisca::MapWindowsPath(value).c_str(), 0755);  // one level; errors ignored
  const std::string root = std::string(1, value[0]) + ":\\";
  const auto free = brisca::FreeDiskBytes(root);
  if (!free) return "c:";
  // A value of up to three characters, such as "d:\", passes without a directory check when more
  // than 20 MiB are free; a longer one must exist as a directory however much is free.
  if ((value.size() > 3 || *free <= kLowFreeBytes) && !IsDirectory(value)) return "c:";
  return value;
}

DebugConfig DebugParseConfig(std::string_view text) {
  DebugConfig cfg = DebugParseKeys(text);
  if (cfg.folderGiven) cfg.folder = DebugCheckFolder(cfg.folder);
  return cfg;
}

std::optional<std::string> DebugReadConfigFile() {
  for (const char* name : {"c:\\player_dbg.cfg", "d:\\player_dbg.cfg", "e:\\player_dbg.cfg"}) {
    const std::string path = brisca::MapWindowsPath(name);
    struct stat st{};
    if (path.empty() || stat(path.c_str(), &st) != 0) continue;
    if (!brisca::TrustPath(path)) continue;  // planted by another user: as if absent
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return std::nullopt;
}
