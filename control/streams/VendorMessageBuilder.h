// Builders of the vendor messages the system sends. Buffer builders write a zero-terminated
// text and give its length without the zero, or -1 (and an empty text) when it does not fit;
// they never write past bufferSize. Attribute values from outside are XML-escaped.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The envelope with header type, code and flag; a null or empty body gives "<MESSAGE_BODY/>".
int32_t BuildVnlMessage(char* buffer, int32_t bufferSize, const char* type, const char* code,
                        const char* flag, const char* body);
// The same text into out, which it replaces; gives its length.
int32_t BuildVnlMessageString(std::string& out, const char* type, const char* code, const char* flag,
                              const char* body);

// Message bodies. channelNumber is the stream's channel n (ChannelId n - 1), 0 for none.
// vendorId is the process-wide vendor number; empty leaves VENDOR_PARAM out.
std::string BuildUserAuthBody(std::string_view user, std::string_view password, std::u16string_view vendorId);
std::string BuildStreamStartBody(int32_t channelNumber, int32_t videoStream, int32_t audioEnable);
std::string BuildStreamStopBody(int32_t channelNumber, int32_t streamId);
std::string BuildRaStartBody(int32_t rtpSendPort, std::string_view sessionId);
std::string BuildRaStopBody(std::string_view sessionId);

// Whole requests, Msg_flag "0".
int32_t BuildUserAuthRequest(char* buffer, int32_t bufferSize, std::string_view user,
                             std::string_view password, std::u16string_view vendorId);
int32_t BuildStreamStartRequest(char* buffer, int32_t bufferSize, int32_t channelNumber, int32_t videoStream,
                                int32_t audioEnable);
int32_t BuildStreamStopRequest(char* buffer, int32_t bufferSize, int32_t channelNumber, int32_t streamId);
int32_t BuildHeartbeatRequest(char* buffer, int32_t bufferSize);
// The host's PTZ text is an XML fragment and goes in unchanged.
int32_t BuildPtzRequest(char* buffer, int32_t bufferSize, const char* ptzText);
int32_t BuildRaStartRequest(char* buffer, int32_t bufferSize, int32_t rtpSendPort, std::string_view sessionId);
int32_t BuildRaStopRequest(char* buffer, int32_t bufferSize, std::string_view sessionId);

// The fixed MEDIA_DATA_MESSAGE text that heads a talk-back data block; DataLen as given.
int32_t BuildMediaDataMessage(char* buffer, int32_t bufferSize, int32_t dataLen);
