// The engine log: level-tagged lines "YYYY-MM-DD,hh:mm:ss: text\r\n" handed
// to up to eight output callbacks. A line of level L is written only when bit
// (L & 31) of the level mask is set.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "p2p/transport/mv_string.h"

// An output callback: the level and the whole line (CR LF included).
using MV_LOG_OUTPUT = void (*)(uint32_t level, const char* line);

constexpr uint32_t MV_LOG_LINE = 4096;   // a line and its terminator
constexpr uint32_t MV_LOG_OUTPUTS = 8;

class CMVLog {
 public:
  CMVLog();
  virtual ~CMVLog();
  CMVLog(const CMVLog&) = delete;
  CMVLog& operator=(const CMVLog&) = delete;

  // Opens (closing first when open, which drops every callback). Without a
  // path the folder is the sandbox sub-folder "Log", created here.
  uint32_t Open(uint32_t mask, const char* path, const char* name);
  void Close();
  // 1 when the callback is (or already was) in a slot; 0 when closed or full.
  uint32_t AddOutput(MV_LOG_OUTPUT output);
  // 0 when closed or masked out; 1 otherwise, also when the line is dropped:
  // a line too long for MV_LOG_LINE, an empty one, or one logged from inside
  // an output callback.
  uint32_t Log(uint32_t level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

  bool IsOpen();
  uint32_t Mask();
  CMVStr Path();
  CMVStr Name();

 private:
  void CloseLocked();

  uint32_t m_open = 0;
  CMVStr m_path;
  CMVStr m_name;
  uint32_t m_mask = 0xFFFF;
  std::recursive_mutex m_cs;
  MV_LOG_OUTPUT m_outputs[MV_LOG_OUTPUTS] = {};
};

// The process-wide log, built on first use; mvLogDestroy closes and ends it.
CMVLog* mvLogGet();
void mvLogDestroy();

uint32_t mvLogOpen(uint32_t mask, const char* path, const char* name);
void mvLogClose();
uint32_t mvLogAddOutput(MV_LOG_OUTPUT output);
uint32_t mvLogOut(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
