/*
 * Finds the user's home and documents folders and creates chains of folders. HomeFolder falls back
 * from the environment to the password database, while DocumentsFolder uses environment variables
 * alone and calls MakeFolders only on request.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace brisca {
namespace {

bool IsFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps a lone "/", so the root folder does not turn into an empty path.
std::string TrimSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::optional<std::string> HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return TrimSlashes(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small, so it doubles and retries until it reaches 1 MiB.
  while (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!found || !pw.pw_dir || pw.pw_dir[0] != '/') return std::nullopt;
  return TrimSlashes(pw.pw_dir);
}

bool MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  if (IsFolder(path)) return true;
  // Starts at 1 to skip the leading slash: "/a/b/c" makes "/a" and "/a/b" here, and the last part
  // after the loop.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    const std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  // EEXIST also comes back when a plain file has that name, so the final check decides.
  return IsFolder(path);
}

std::optional<std::string> DocumentsFolder(bool create) {
  std::string folder;
  const char* xdg = std::getenv("XDG_DOCUMENTS_DIR");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    folder = TrimSlashes(xdg);
  } else if (home != nullptr && home[0] == '/') {
    folder = TrimSlashes(home);
    if (folder != "/") folder += '/';
    folder += "Documents";
  } else {
    return std::nullopt;
  }
  if (create && !MakeFolders(folder)) return std::nullopt;
  return folder;
}

}  // namespace brisca
