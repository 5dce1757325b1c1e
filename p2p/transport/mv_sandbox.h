// The engine's home folder, its own folder "Meshvane" under it (the root) and
// named sub-folders of the root. The home is SANDBOX.Home of the settings file
// "mvSetting.cfg" in the documents folder when that names something that
// exists, else the documents folder. Engine paths use '\' separators.
#pragma once
#include <cstdint>
#include <mutex>

#include "p2p/transport/mv_string.h"

constexpr uint32_t MV_PATH_MAX = 260;  // a path and its terminator
constexpr uint32_t MV_HOME_MAX = 256;

class CMVSandbox {
 public:
  CMVSandbox() = default;
  virtual ~CMVSandbox() = default;
  CMVSandbox(const CMVSandbox&) = delete;
  CMVSandbox& operator=(const CMVSandbox&) = delete;

  uint32_t GetHome(char* out, uint32_t size);
  // Finds the root once and creates it when missing; later calls answer at once.
  uint32_t GetRoot();
  // root + "\" + name, created when missing and create is set.
  uint32_t GetSub(const char* name, char* out, uint32_t size, uint32_t create);
  // The root found, "" before that.
  CMVStr Root();
  // Forgets the root.
  void Reset();

 private:
  std::mutex m_cs;
  CMVStr m_root;
};

// The process-wide sandbox, built on first use; mvSandboxDestroy ends it.
CMVSandbox* mvSandboxGet();
void mvSandboxDestroy();

uint32_t mvSandboxGetSub(const char* name, char* out, uint32_t size, uint32_t create);
// The documents folder (created when missing), else the first of the drives
// C: to F: where the engine's folder can be made. Fails when it does not fit.
uint32_t mvDefaultHome(char* out, uint32_t size);
// The default home followed by "\mvSetting.cfg".
uint32_t mvDefSettingPath(char* out, uint32_t size);
