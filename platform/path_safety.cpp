#include "platform/path_safety.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace brisca {
namespace {

constexpr size_t kReportsKept = 256;

bool OwnerOk(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// Empty when the entry passes; else the reason.
std::string CheckEntry(const struct stat& st, bool isFolder) {
  if (!OwnerOk(st)) return "owned by uid " + std::to_string(st.st_uid);
  const bool sticky = isFolder && (st.st_mode & S_ISVTX);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky) return "writable by group or others";
  return {};
}

}  // namespace

std::string UnsafePathReason(const std::string& path, bool folder) {
  if (path.empty() || path[0] != '/') return "not an absolute path";
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return std::strerror(errno);
  std::string cur = resolved;
  const std::string named = cur == path ? "" : cur + " ";  // a link's target is named
  struct stat st{};
  if (::stat(cur.c_str(), &st) != 0) return named + std::strerror(errno);
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return named + (folder ? "not a folder" : "not a regular file");
  if (std::string why = CheckEntry(st, folder); !why.empty()) return named + why;
  while (cur != "/") {
    const size_t slash = cur.find_last_of('/');
    cur = slash == 0 ? "/" : cur.substr(0, slash);
    if (::stat(cur.c_str(), &st) != 0) return "folder " + cur + ": " + std::strerror(errno);
    if (std::string why = CheckEntry(st, true); !why.empty()) return "folder " + cur + " " + why;
  }
  return {};
}

bool TrustPath(const std::string& path, bool folder) {
  const std::string why = UnsafePathReason(path, folder);
  if (why.empty()) return true;
  ReportOnce("refusing " + path + ": " + why);
  return false;
}

void ReportOnce(const std::string& text) {
  static std::mutex mu;
  static std::set<std::string> reported;
  {
    std::lock_guard<std::mutex> g(mu);
    if (reported.count(text)) return;
    if (reported.size() < kReportsKept) reported.insert(text);
  }
  std::fprintf(stderr, "brisca: %s\n", text.c_str());
}

}  // namespace brisca
