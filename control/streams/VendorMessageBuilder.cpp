/*
 * Composes the XML requests of the vendor protocol in layers. A body builder makes the parameter
 * element, BuildVnlMessageString wraps it in declaration, header and body tags, and CopyOut moves
 * the finished text into the caller's buffer or refuses it whole. The request functions tie these
 * steps together with a fixed type and code from the protocol constants. BuildMediaDataMessage
 * composes its own envelope but ends in the same copy step. Nothing is kept between calls.
 */
#include "control/streams/VendorMessageBuilder.h"

#include <cstdio>
#include <cstring>

#include "control/streams/VendorProtocol.h"
#include "control/streams/xmlutil.h"
#include "control/util/debug_util.h"
#include "platform/text.h"

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"GB2312\" ?>";

// Copies text with its zero into buffer when both fit.
int32_t CopyOut(char* buffer, int32_t bufferSize, const std::string& text) {
  if (!buffer || bufferSize <= 0) return -1;
  // The terminator needs a byte too, so equality already fails: 1023 bytes fit into a buffer of
  // 1024, 1024 bytes do not.
  if (text.size() >= static_cast<size_t>(bufferSize)) {
    buffer[0] = '\0';
    BSC_LOG(nullptr, "vendor message of %zu bytes does not fit into %d bytes\n", text.size(), bufferSize);
    return -1;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<int32_t>(text.size());
}

std::string Decimal(int64_t value) { return std::to_string(value); }

int32_t ChannelId(int32_t channelNumber) {
  // Subtracting as unsigned makes the lowest int32_t wrap instead of overflowing, which is
  // undefined for signed values. Channel 1 gives 0.
  return static_cast<int32_t>(static_cast<uint32_t>(channelNumber) - 1u);
}

}  // namespace

int32_t BuildVnlMessageString(std::string& out, const char* type, const char* code, const char* flag,
                              const char* body) {
  out.assign(kDeclaration);
  out += "<XML_VARNEL>\n<MESSAGE_HEADER\nMsg_type=\"";
  // Type, code, flag and body go in unescaped, so callers have to pass text that is already valid
  // XML; a null attribute becomes an empty value.
  out += type ? type : "";
  out += "\"\nMsg_code=\"";
  out += code ? code : "";
  out += "\"\nMsg_flag=\"";
  out += flag ? flag : "";
  out += "\"\n/>";
  if (body && *body) {
    out += "<MESSAGE_BODY>\n";
    out += body;
    out += "\n</MESSAGE_BODY>\n</XML_VARNEL>";
  } else {
    out += "<MESSAGE_BODY/>\n</XML_VARNEL>";
  }
  return static_cast<int32_t>(out.size());
}

int32_t BuildVnlMessage(char* buffer, int32_t bufferSize, const char* type, const char* code,
                        const char* flag, const char* body) {
  std::string text;
  BuildVnlMessageString(text, type, code, flag, body);
  return CopyOut(buffer, bufferSize, text);
}

std::string BuildUserAuthBody(std::string_view user, std::string_view password, std::u16string_view vendorId) {
  // A quote or ampersand in the name or password would end the attribute early or break the XML,
  // hence the escaping.
  std::string body = "<USER_AUTH_PARAM\nUsername=\"" + XmlEscapeAttribute(user) + "\"\nPassword=\"" +
                     XmlEscapeAttribute(password) + "\"\nAuthMethod=\"1\"/>";
  if (!vendorId.empty()) {
    body += "\n<VENDOR_PARAM VendorId=\"" + XmlEscapeAttribute(brisca::Utf16ToUtf8(vendorId)) + "\"/>";
  }
  return body;
}

std::string BuildStreamStartBody(int32_t channelNumber, int32_t videoStream, int32_t audioEnable) {
  std::string body = "<STREAM_START_PARAM\n";
  // Channel 0 drops the attribute altogether instead of sending -1; channel 3 is sent as ChannelId
  // 2.
  if (channelNumber != 0) body += "ChannelId=\"" + Decimal(ChannelId(channelNumber)) + "\"\n";
  body += "VideoStream=\"" + Decimal(videoStream) + "\"\nAudioEnable=\"" + Decimal(audioEnable) +
          "\"\nUseTcp=\"1\"\n/>";
  return body;
}

std::string BuildStreamStopBody(int32_t channelNumber, int32_t streamId) {
  std::string body = "<STREAM_STOP_PARAM\n";
  if (channelNumber != 0) body += "ChannelId=\"" + Decimal(ChannelId(channelNumber)) + "\"\n";
  body += "StreamID=\"" + Decimal(streamId) + "\"\nUseTcp=\"1\"\n/>";
  return body;
}

std::string BuildRaStartBody(int32_t rtpSendPort, std::string_view sessionId) {
  // The audio format is fixed: 8000 samples of 8 bits on one channel make the 64000 bits per
  // second given as Bitrate.
  return "<RA_START_PARAM\nAudioForamt=\"G711\"\nChannels=\"1\"\nSampleRate=\"8000\"\nBitrate=\"64000\"\n"
         "RTPSendPort=\"" + Decimal(rtpSendPort) + "\"  ConnectType=\"1\"\nSessionid=\"" +
         XmlEscapeAttribute(sessionId) + "\"\n/>";
}

std::string BuildRaStopBody(std::string_view sessionId) {
  return "<RA_STOP_PARAM\nSessionid=\"" + XmlEscapeAttribute(sessionId) + "\"\n/>";
}

int32_t BuildUserAuthRequest(char* buffer, int32_t bufferSize, std::string_view user,
                             std::string_view password, std::u16string_view vendorId) {
  // The temporary body string lives until the end of the full expression, so its c_str() stays
  // valid throughout the call. The stream and talk-back requests rely on this too.
  return BuildVnlMessage(buffer, bufferSize, kVnlUserAuthMessage, kVnlCmdUserAuth, "0",
                         BuildUserAuthBody(user, password, vendorId).c_str());
}

int32_t BuildStreamStartRequest(char* buffer, int32_t bufferSize, int32_t channelNumber, int32_t videoStream,
                                int32_t audioEnable) {
  return BuildVnlMessage(buffer, bufferSize, kVnlLiveStreamMessage, kVnlCmdStreamStart, "0",
                         BuildStreamStartBody(channelNumber, videoStream, audioEnable).c_str());
}

int32_t BuildStreamStopRequest(char* buffer, int32_t bufferSize, int32_t channelNumber, int32_t streamId) {
  return BuildVnlMessage(buffer, bufferSize, kVnlLiveStreamMessage, kVnlCmdStreamStop, "0",
                         BuildStreamStopBody(channelNumber, streamId).c_str());
}

int32_t BuildHeartbeatRequest(char* buffer, int32_t bufferSize) {
  return BuildVnlMessage(buffer, bufferSize, kVnlHeartbeatMessage, kVnlCmdHeartbeat, "0", nullptr);
}

int32_t BuildPtzRequest(char* buffer, int32_t bufferSize, const char* ptzText) {
  // A null or empty text still produces a complete message, with an empty body element.
  return BuildVnlMessage(buffer, bufferSize, kVnlPtzControlMessage, kVnlCmdPtz, "0", ptzText);
}

int32_t BuildRaStartRequest(char* buffer, int32_t bufferSize, int32_t rtpSendPort, std::string_view sessionId) {
  return BuildVnlMessage(buffer, bufferSize, kVnlReverseAudioMessage, kVnlCmdRaStart, "0",
                         BuildRaStartBody(rtpSendPort, sessionId).c_str());
}

int32_t BuildRaStopRequest(char* buffer, int32_t bufferSize, std::string_view sessionId) {
  return BuildVnlMessage(buffer, bufferSize, kVnlReverseAudioMessage, kVnlCmdRaStop, "0",
                         BuildRaStopBody(sessionId).c_str());
}

int32_t BuildMediaDataMessage(char* buffer, int32_t bufferSize, int32_t dataLen) {
  // Unlike the shared envelope, this one has a line break after the declaration, and its Msg_code
  // is a number in place of a command name.
  std::string text = kDeclaration;
  text += "\n<XML_VARNEL>\n<MESSAGE_HEADER\nMsg_type=\"MEDIA_DATA_MESSAGE\"\nMsg_code=\"3\"\nMsg_flag=\"0\"\n/>\n"
          "<MESSAGE_BODY>\n<POS\nStartPos=\"0\"\nDataLen=\"" + Decimal(dataLen) +
          "\"\n/>\n</MESSAGE_BODY>\n</XML_VARNEL>";
  return CopyOut(buffer, bufferSize, text);
}
