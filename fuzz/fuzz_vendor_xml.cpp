// Every vendor reply parser over any text: no fault, and the outputs fit their fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/streams/VendorMessageParser.h"
#include "control/streams/xmlutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Parsers given text see the input only up to its first zero byte, while GetMessageHeader and
  // SplitString get its full length.
  const char* text = input.c_str();

  // A separate copy, so text keeps pointing at unchanged bytes whatever GetMessageHeader does to
  // its string.
  std::string message = input, type, code, flag;
  if (GetMessageHeader(message, type, code, flag) == 0 &&
      (type.empty() || code.empty() || flag.empty() || type.size() > kVnlHeaderValueMax ||
       code.size() > kVnlHeaderValueMax || flag.size() > kVnlHeaderValueMax)) {
    std::abort();
  }

  // Nothing is checked about these three results; the calls only have to return.
  std::string body, session, status;
  GetMessageBody(text, body);
  GetUserAuthResponse(text, session);
  GetNVRIPCStatus(text, status);

  LIVE_STREAM_PARAM param;
  // The fields are checked only after a result of 0. ConfigLength is signed, so both ends of its
  // range are tested, and memchr looks for the terminator without leaving the array.
  if (GetLiveStreamParam(text, param) == 0) {
    if (param.ConfigLength < 0 || param.ConfigLength > static_cast<int32_t>(sizeof param.Config)) std::abort();
    if (std::memchr(param.VideoEncoder, 0, sizeof param.VideoEncoder) == nullptr) std::abort();
    if (std::memchr(param.AudioEncoder, 0, sizeof param.AudioEncoder) == nullptr) std::abort();
  }

  std::vector<ALARM_ITEM_RECORD> items;
  const int32_t count = GetAlarmReportParam(text, items);
  // A negative count is a failure and is exempt from the size match, but items left in the vector
  // are still checked below.
  if (count >= 0 && static_cast<size_t>(count) != items.size()) std::abort();
  for (const ALARM_ITEM_RECORD& item : items) {
    if (std::memchr(item.Alarm_data, 0, sizeof item.Alarm_data) == nullptr) std::abort();
  }

  uint32_t port, audioType, rate, bits, channels, connection;
  GetRaStartResponse(text, port, audioType, rate, bits, channels, connection);
  int64_t start;
  uint32_t length;
  GetPosParam(text, start, length, 0);

  std::vector<std::string> pieces;
  SplitString(input, "/", 0, pieces);
  return 0;
}
