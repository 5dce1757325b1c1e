/*
 * Formats log lines with a time prefix and hands them to registered callbacks; it writes no file
 * itself. The free functions all work on one process-wide CMVLog, whose settings and output table
 * are guarded by a recursive mutex. Open has to come before AddOutput, since a closed log refuses
 * outputs and opening clears the table.
 */
#include "p2p/transport/mv_log.h"

#include <cstdio>
#include <cstring>

#include "p2p/transport/mv_process_object.h"
#include "p2p/transport/mv_sandbox.h"
#include "p2p/transport/mv_time.h"

namespace {
// Set while this thread runs the output callbacks: what they log is dropped.
thread_local bool t_inOutput = false;
}  // namespace

CMVLog::CMVLog() : m_name("mv") {}

CMVLog::~CMVLog() { Close(); }

uint32_t CMVLog::Open(uint32_t mask, const char* path, const char* name) {
  // Drops the earlier outputs and resets the name, so they must be added again after reopening.
  // Until the lock below is taken the log is closed and other threads' lines are refused.
  Close();
  // The sandbox logs its own failures, so it runs outside the log lock.
  char folder[MV_PATH_MAX] = "";
  if (path == nullptr || path[0] == 0) {
    // A failure here does not stop the opening; the path just stays empty.
    if (!mvSandboxGetSub("Log", folder, sizeof(folder), 1)) folder[0] = 0;
    path = folder;
  }
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  m_path.Assign(path);
  if (name != nullptr && name[0] != 0) m_name.Assign(name);
  m_mask = mask;
  m_open = 1;
  return 1;
}

void CMVLog::Close() {
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  CloseLocked();
}

void CMVLog::CloseLocked() {
  m_open = 0;
  m_mask = 0;
  m_name.Assign("mv");
  m_path.Clear();
  for (MV_LOG_OUTPUT& o : m_outputs) o = nullptr;
}

uint32_t CMVLog::AddOutput(MV_LOG_OUTPUT output) {
  if (output == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  if (!m_open) return 0;
  // Slots fill from the front and are cleared all together, so the first null ends the used part
  // and a duplicate is met before it. A full table returns 0.
  for (MV_LOG_OUTPUT& o : m_outputs) {
    if (o == output) return 1;
    if (o == nullptr) {
      o = output;
      return 1;
    }
  }
  return 0;
}

uint32_t CMVLog::Log(uint32_t level, const char* format, va_list args) {
  if (format == nullptr) return 0;
  // The recursive mutex would let a callback log again without end; this stops it. The flag is per
  // thread, so other threads' lines are unaffected.
  if (t_inOutput) return 1;
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  // Only the low five bits of level pick the mask bit, so level 33 is tested against bit 1.
  if (!m_open || (m_mask & (1u << (level & 31))) == 0) return 0;

  // A buffer of this call: a line being formatted is never shared.
  char line[MV_LOG_LINE];
  uint32_t n = mvLocalTimeText(line, sizeof(line));
  line[n] = ':';
  line[n + 1] = ' ';
  const uint32_t bound = MV_LOG_LINE - 3 - n;
  const int len = std::vsnprintf(line + n + 2, bound, format, args);
  // vsnprintf returns the full length wanted, so an overlong line is detected, and the test leaves
  // room for CR, LF and terminator. With a 19-character time, bound is MV_LOG_LINE - 22 and the
  // longest text kept is MV_LOG_LINE - 26.
  if (len <= 0 || static_cast<uint32_t>(len) + 3 >= bound) return 1;  // dropped whole
  char* end = line + n + 2 + len;
  end[0] = '\r';
  end[1] = '\n';
  end[2] = 0;

  MV_LOG_OUTPUT outputs[MV_LOG_OUTPUTS];
  // A callback may close the log or add outputs on this thread, so the loop walks a copy. The lock
  // stays held meanwhile, and a slow callback delays other threads that log.
  std::memcpy(outputs, m_outputs, sizeof(outputs));
  t_inOutput = true;
  for (MV_LOG_OUTPUT o : outputs) {
    if (o == nullptr) break;
    o(level, line);
  }
  t_inOutput = false;
  return 1;
}

bool CMVLog::IsOpen() {
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  return m_open != 0;
}

uint32_t CMVLog::Mask() {
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  return m_mask;
}

CMVStr CMVLog::Path() {
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  // The copy is made before the guard releases the lock, so the caller's text is unaffected by a
  // later Open or Close.
  return m_path;
}

CMVStr CMVLog::Name() {
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  return m_name;
}

namespace {
MVProcessObject<CMVLog> g_log;
}  // namespace

CMVLog* mvLogGet() { return g_log.Get(); }
void mvLogDestroy() { g_log.Destroy(); }

uint32_t mvLogOpen(uint32_t mask, const char* path, const char* name) { return mvLogGet()->Open(mask, path, name); }

void mvLogClose() { mvLogGet()->Close(); }

uint32_t mvLogAddOutput(MV_LOG_OUTPUT output) {
  if (output == nullptr) return 0;
  return mvLogGet()->AddOutput(output);
}

uint32_t mvLogOut(uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const uint32_t r = mvLogGet()->Log(level, format, args);
  va_end(args);
  return r;
}
