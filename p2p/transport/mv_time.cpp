/*
 * Formats local time through the re-entrant localtime_r and puts the calling thread to sleep.
 */
#include "p2p/transport/mv_time.h"

#include <chrono>
#include <cstdio>
#include <thread>

uint32_t mvTimeText(std::time_t t, char* out, uint32_t size) {
  if (out == nullptr || size == 0) return 0;
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  // tm_year counts from 1900 and tm_mon from 0. A four-digit year gives 19 characters, so size
  // must be at least 20.
  const int n = std::snprintf(out, size, "%04u-%02u-%02u,%02u:%02u:%02u", static_cast<unsigned>(tm.tm_year + 1900),
                              static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                              static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                              static_cast<unsigned>(tm.tm_sec));
  // snprintf returns the length it wanted, so n >= size means the text was cut.
  return n >= 1 && static_cast<uint32_t>(n) < size ? static_cast<uint32_t>(n) : 0;
}

uint32_t mvLocalTimeText(char* out, uint32_t size) { return mvTimeText(std::time(nullptr), out, size); }

void mvSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
