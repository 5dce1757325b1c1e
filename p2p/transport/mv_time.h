// Local time text "YYYY-MM-DD,hh:mm:ss" and sleeping.
#pragma once
#include <cstdint>
#include <ctime>

// The current local time as text; its length, or 0 when it does not fit.
uint32_t mvLocalTimeText(char* out, uint32_t size);

// The local time of t as text; its length, or 0 when it does not fit.
uint32_t mvTimeText(std::time_t t, char* out, uint32_t size);

void mvSleep(uint32_t ms);
