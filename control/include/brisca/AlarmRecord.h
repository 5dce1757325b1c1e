// One alarm item of a device's alarm report, handed to the host as the data of the alarm event.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 4)
// A fixed layout that module and host must agree on byte for byte. Twelve 4-byte integers fill the
// first 48 bytes and the text the last 128, with no padding between them.
struct ALARM_ITEM_RECORD {
  int32_t Src;
  int32_t ChannelId;
  int32_t Year;
  int32_t Month;
  int32_t Day;
  int32_t WDay;
  int32_t Hour;
  int32_t Minute;
  int32_t Second;
  int32_t Alarm_code;
  int32_t Alarm_flag;
  int32_t Alarm_level;
  char Alarm_data[128];  // zero-terminated, at most 127 characters
};
#pragma pack(pop)

// 12 * 4 + 128 = 176. A field that is added, moved or resized stops the build here, instead of
// shifting the data under hosts compiled with the earlier layout.
static_assert(sizeof(ALARM_ITEM_RECORD) == 176);
static_assert(offsetof(ALARM_ITEM_RECORD, Src) == 0);
static_assert(offsetof(ALARM_ITEM_RECORD, ChannelId) == 4);
static_assert(offsetof(ALARM_ITEM_RECORD, Year) == 8);
static_assert(offsetof(ALARM_ITEM_RECORD, Month) == 12);
static_assert(offsetof(ALARM_ITEM_RECORD, Day) == 16);
static_assert(offsetof(ALARM_ITEM_RECORD, WDay) == 20);
static_assert(offsetof(ALARM_ITEM_RECORD, Hour) == 24);
static_assert(offsetof(ALARM_ITEM_RECORD, Minute) == 28);
static_assert(offsetof(ALARM_ITEM_RECORD, Second) == 32);
static_assert(offsetof(ALARM_ITEM_RECORD, Alarm_code) == 36);
static_assert(offsetof(ALARM_ITEM_RECORD, Alarm_flag) == 40);
static_assert(offsetof(ALARM_ITEM_RECORD, Alarm_level) == 44);
static_assert(offsetof(ALARM_ITEM_RECORD, Alarm_data) == 48);
