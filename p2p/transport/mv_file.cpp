/*
 * Reads, measures and creates files and folders through stdio and POSIX calls, mapping each path
 * with LocalPath first. Failures come back as 0 or null without a cause. MVDirPtr releases its
 * object through MVDirCloser, which hands it to mvDirClose.
 */
#include "p2p/transport/mv_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "p2p/transport/mv_time.h"
#include "platform/drives.h"

namespace {

std::string LocalPath(const char* path) { return brisca::MapWindowsPath(path); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

uint32_t mvFileRead(const char* path, uint8_t* buf, uint32_t* size, uint32_t offset) {
  if (path == nullptr || size == nullptr || (buf == nullptr && *size != 0)) return 0;
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(LocalPath(path).c_str(), "rb"));
  if (!f) return 0;
  if (std::fseek(f.get(), static_cast<long>(offset), SEEK_SET) != 0) return 0;
  const size_t want = *size;
  const size_t got = want != 0 ? std::fread(buf, 1, want, f.get()) : 0;
  // A short read counts as success only at the end of the file: asking for 100 bytes at offset 60
  // of an 80-byte file succeeds with 20. On failure *size keeps the requested count.
  if (got < want && !std::feof(f.get())) return 0;
  *size = static_cast<uint32_t>(got);
  return 1;
}

uint32_t mvFileInfo(const char* path, uint32_t* size, char* text, uint32_t textSize) {
  if (path == nullptr) return 0;
  struct stat st{};
  if (::stat(LocalPath(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  // Stored before the text is tried, so a 0 caused by the text still leaves size set.
  if (size != nullptr) *size = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size));
  if (text != nullptr) return mvTimeText(st.st_mtime, text, textSize) != 0 ? 1 : 0;
  return 1;
}

uint32_t mvDirCreate(const char* path) {
  if (path == nullptr || path[0] == 0) return 0;
  const std::string local = LocalPath(path);
  if (::mkdir(local.c_str(), 0777) == 0) return 1;
  struct stat st{};
  // EEXIST also arises for a plain file, so stat confirms a folder; errno is tested first because
  // stat may overwrite it.
  return errno == EEXIST && ::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

MVDirPtr mvDirOpen(const char* path) {
  if (path == nullptr) return nullptr;
  struct stat st{};
  if (::stat(LocalPath(path).c_str(), &st) != 0) return nullptr;
  MVDirPtr dir(new (std::nothrow) MV_DIR());
  if (dir) dir->pattern = CMVStr::Concat(path, "\\*");
  return dir;
}

void mvDirClose(MV_DIR* dir) {
  if (dir == nullptr) return;
  mvCloseHandle(&dir->handle);
  dir->pattern.Clear();
  delete dir;
}

void MVDirCloser::operator()(MV_DIR* dir) const { mvDirClose(dir); }

void mvCloseHandle(int* fd) {
  // The -1 test makes closing the same variable twice harmless.
  if (fd == nullptr || *fd == -1) return;
  ::close(*fd);
  *fd = -1;
}
