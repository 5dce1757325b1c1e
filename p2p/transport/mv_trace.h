// The engine's debug trace: "<ms since system start>: text\r\n" lines to the
// debugger output. Lines that do not fit in 2048 bytes are dropped.
#pragma once
#include <cstdarg>
#include <cstdint>

constexpr uint32_t MV_TRACE_LINE = 2048;

void mvDebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Builds the trace line for tick into line (MV_TRACE_LINE bytes); its length,
// or 0 when the line is dropped.
uint32_t mvTraceFormat(char* line, uint32_t tick, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
