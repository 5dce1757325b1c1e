/*
 * Turns Windows-style paths into local ones and reports the free space behind them. MapWindowsPath
 * asks DriveFolder for the root of a drive letter, which reads the environment on each call, and
 * FreeDiskBytes maps its argument the same way first.
 */
#include "platform/drives.h"

#include <sys/statvfs.h>

#include <cctype>
#include <cstdlib>

#include "platform/folders.h"

namespace brisca {

std::string DriveFolder(char letter) {
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  std::string var = "BRISCA_DRIVE_";
  var += static_cast<char>(std::toupper(static_cast<unsigned char>(lower)));
  if (const char* v = std::getenv(var.c_str()); v && *v) return v;
  std::string data;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    data = x;
  } else {
    const auto home = HomeFolder();
    if (!home) return {};
    data = *home + "/.local/share";
  }
  return data + "/brisca/" + lower;
}

std::string MapWindowsPath(std::string_view path) {
  std::string out;
  std::string_view rest = path;
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    out = DriveFolder(path[0]);
    if (out.empty()) return {};  // no home folder: the drive maps nowhere
    rest = path.substr(2);
    // With drive c at /d/c, "c:temp" becomes "/d/c/temp"; without the added slash it would be
    // "/d/ctemp".
    if (!rest.empty() && rest[0] != '\\' && rest[0] != '/') out += '/';
  }
  for (char c : rest) out += (c == '\\') ? '/' : c;
  return out;
}

std::optional<uint64_t> FreeDiskBytes(std::string_view windowsPath) {
  struct statvfs st{};
  // A drive that maps nowhere gives an empty path, which statvfs rejects, so the result is
  // nullopt.
  if (statvfs(MapWindowsPath(windowsPath).c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace brisca
