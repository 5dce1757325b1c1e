/*
 * Finds the folder the engine may write to and builds paths below it. GetSub asks GetRoot, which
 * asks GetHome, which tries the settings file and then the default home; the root found is kept
 * under the mutex until Reset. The default home also locates the settings file, so it is worked
 * out before any configured home can be known. Output buffers are filled through CopyOut, which
 * refuses a text that does not fit instead of cutting it.
 */
#include "p2p/transport/mv_sandbox.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "p2p/transport/mv_file.h"
#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_process_object.h"
#include "p2p/transport/mv_settings.h"
#include "p2p/transport/mv_trace.h"
#include "platform/drives.h"
#include "platform/folders.h"

namespace {

// Copies text with its terminator; 0 (out untouched) when it does not fit.
uint32_t CopyOut(const char* text, size_t len, char* out, uint32_t size) {
  // Equal length is refused too, to leave room for the terminator: a buffer of 260 takes at most
  // 259 characters.
  if (out == nullptr || len >= size) return 0;
  std::memcpy(out, text, len);
  out[len] = 0;
  return 1;
}

bool Exists(const char* path) { return mvDirOpen(path) != nullptr; }

}  // namespace

uint32_t mvDefaultHome(char* out, uint32_t size) {
  if (out == nullptr || size == 0) return 0;
  // Once a documents folder is found the drives are not tried, even when its path does not fit and
  // the result is 0.
  if (auto docs = brisca::DocumentsFolder(true)) return CopyOut(docs->c_str(), docs->size(), out, size);
  for (const char* drive : {"C:", "D:", "E:", "F:"}) {
    const std::string probe = std::string(drive) + "\\Meshvane";
    if (Exists(probe.c_str())) return CopyOut(drive, 2, out, size);
    // Creating the folder is only a test that the drive can be written to, so it is removed again;
    // GetRoot makes the real one. The result is the bare drive, such as "C:", because callers
    // append the rest.
    if (mvDirCreate(probe.c_str())) {
      ::rmdir(brisca::MapWindowsPath(probe).c_str());
      return CopyOut(drive, 2, out, size);
    }
  }
  return 0;
}

uint32_t mvDefSettingPath(char* out, uint32_t size) {
  char home[MV_PATH_MAX];
  if (!mvDefaultHome(home, sizeof(home))) return 0;
  const CMVStr path = CMVStr::Concat(home, "\\mvSetting.cfg");
  if (!CopyOut(path.Str(), path.Length(), out, size)) return 0;
  mvDebugTrace("mvDefSettingPath: Path=%s", out);
  return 1;
}

uint32_t CMVSandbox::GetHome(char* out, uint32_t size) {
  if (out == nullptr || size == 0) return 0;
  char settingPath[MV_PATH_MAX];
  if (mvDefSettingPath(settingPath, sizeof(settingPath))) {
    CMVSetting setting;
    if (setting.Load(settingPath)) {
      const char* home = setting.GetValue("SANDBOX.Home");
      // A missing, empty, overlong or nonexistent home falls through to the default. The value
      // belongs to setting, so it is copied out before setting goes out of scope.
      if (home != nullptr && home[0] != 0 && std::strlen(home) < size && Exists(home)) {
        return CopyOut(home, std::strlen(home), out, size);
      }
    }
  }
  if (mvDefaultHome(out, size)) return 1;
  mvLogOut(0, "CMVSandbox::GetHome, Get default home dir failed");
  return 0;
}

uint32_t CMVSandbox::GetRoot() {
  // The lock guards only the root: the search runs outside it, since it logs.
  if (!Root().Empty()) return 1;
  char home[MV_HOME_MAX];
  if (!GetHome(home, sizeof(home))) {
    mvDebugTrace("CMVSandbox::GetRoot, get home failed");
    return 0;
  }
  const CMVStr root = CMVStr::Concat(home, "\\Meshvane");
  if (root.Length() >= MV_PATH_MAX) return 0;
  mvDebugTrace("CMVSandbox::GetRoot, Root=%s", root.Str());
  if (!Exists(root.Str())) {
    // The result is ignored and the folder looked for again, so one that another thread created in
    // the meantime counts as success.
    mvDirCreate(root.Str());
    if (!Exists(root.Str())) {
      mvDebugTrace("CMVSandbox::GetRoot, Create root failed");
      mvLogOut(0, "CMVSandbox::GetRoot, Create root failed");
      return 0;
    }
  }
  std::lock_guard<std::mutex> guard(m_cs);
  // Two threads may search at once; the first to get here sets the root and the other keeps that
  // value.
  if (m_root.Empty()) m_root = root;
  return 1;
}

uint32_t CMVSandbox::GetSub(const char* name, char* out, uint32_t size, uint32_t create) {
  if (name == nullptr || out == nullptr || size == 0 || !GetRoot()) return 0;
  CMVStr path = Root();
  path.Append("\\");
  path.Append(name);
  // The whole path is limited to 259 characters whatever the size of the caller's buffer; CopyOut
  // then applies the caller's own limit.
  if (path.Length() >= MV_PATH_MAX) return 0;
  if (!Exists(path.Str())) {
    if (!create) return 0;
    mvDirCreate(path.Str());
    if (!Exists(path.Str())) {
      mvLogOut(0, "CMVSandbox::GetSub, Create root failed, SubDir=%s", name);
      return 0;
    }
  }
  return CopyOut(path.Str(), path.Length(), out, size);
}

CMVStr CMVSandbox::Root() {
  std::lock_guard<std::mutex> guard(m_cs);
  return m_root;
}

void CMVSandbox::Reset() {
  std::lock_guard<std::mutex> guard(m_cs);
  m_root.Clear();
}

namespace {
MVProcessObject<CMVSandbox> g_sandbox;
}  // namespace

CMVSandbox* mvSandboxGet() { return g_sandbox.Get(); }
// Pointers from mvSandboxGet end here; a later mvSandboxGet builds a new sandbox that searches for
// its root again.
void mvSandboxDestroy() { g_sandbox.Destroy(); }

uint32_t mvSandboxGetSub(const char* name, char* out, uint32_t size, uint32_t create) {
  return mvSandboxGet()->GetSub(name, out, size, create);
}
