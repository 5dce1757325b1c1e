/*
 * Formats a debug line in a fixed stack buffer and outputs it whole or not at all, skipping the
 * formatting when tracing is off.
 */
#include "p2p/transport/mv_trace.h"

#include <cstdio>

#include "platform/tick.h"
#include "platform/trace.h"

uint32_t mvTraceFormat(char* line, uint32_t tick, const char* format, va_list args) {
  const int head = std::snprintf(line, MV_TRACE_LINE, "%u: ", tick);
  if (head <= 0 || format == nullptr) return 0;
  const int text = std::vsnprintf(line + head, MV_TRACE_LINE - head, format, args);
  if (text <= 0) return 0;
  const uint32_t used = static_cast<uint32_t>(head) + static_cast<uint32_t>(text);
  // vsnprintf returns the wanted length even when it cut the text, so this also catches
  // truncation. The largest used that passes is 2044, giving a length of 2046.
  if (used + 4 > MV_TRACE_LINE) return 0;
  line[used] = '\r';
  line[used + 1] = '\n';
  line[used + 2] = 0;
  return used + 2;
}

void mvDebugTrace(const char* format, ...) {
  if (!brisca::TraceEnabled()) return;
  char line[MV_TRACE_LINE];
  va_list args;
  va_start(args, format);
  const uint32_t n = mvTraceFormat(line, brisca::GetTickCount(), format, args);
  va_end(args);
  if (n != 0) brisca::TraceOutput(line);
}
