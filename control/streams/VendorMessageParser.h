// Parsers of the vendor messages the system reads. Each owns its document and keeps no state;
// failures are negative results, logged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "control/include/brisca/AlarmRecord.h"
#include "control/streams/LiveStreamParam.h"

// Longest header value kept (the fields hold 256 bytes); longer ones are cut and logged.
inline constexpr size_t kVnlHeaderValueMax = 255;

// 0 with Msg_type, Msg_code and Msg_flag; -1 bad envelope or not XML, -2 no MESSAGE_HEADER,
// -3/-4/-5 empty type/code/flag. A text whose body is not well-formed is read again with the
// body cleared; text then holds that shortened copy.
int32_t GetMessageHeader(std::string& text, std::string& type, std::string& code, std::string& flag);
// The text between the first "<MESSAGE_BODY>" and the "</MESSAGE_BODY>" after it; -1 without them.
int32_t GetMessageBody(const char* text, std::string& body);
// Sessionid of MESSAGE_BODY/USER_AUTH_RESPONSE; -1 not XML, -2 absent, -3 not an element.
int32_t GetUserAuthResponse(const char* text, std::string& sessionId);
// The stream-start reply; -1 not XML or inconsistent, -2 a section missing.
int32_t GetLiveStreamParam(const char* text, LIVE_STREAM_PARAM& param);
// Number of alarm items read into records; -1 not XML, -2 no report, -3 no items.
int32_t GetAlarmReportParam(const char* text, std::vector<ALARM_ITEM_RECORD>& records);
// The talk-back start reply; -1 not XML, -2 no RA_START_RESPONSE.
int32_t GetRaStartResponse(const char* text, uint32_t& rtpRecvPort, uint32_t& audioType, uint32_t& sampleRate,
                           uint32_t& bitsPerSample, uint32_t& channels, uint32_t& connectionType);
// MESSAGE_BODY/POS: start = StartPos + (FileStartPos or defaultFilePos); -1 not XML, -2 no POS.
int32_t GetPosParam(const char* text, int64_t& startPos, uint32_t& dataLen, int64_t defaultFilePos);
// A recorder's channel status from the header (streamstat, else Ipcs_stat); -1 bad envelope,
// -2 no header, -3 no status.
int32_t GetNVRIPCStatus(const char* text, std::string& status);
