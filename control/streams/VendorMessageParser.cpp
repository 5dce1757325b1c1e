/*
 * Reads the vendor's XML messages into plain values. The header and recorder-status readers first
 * check the envelope by text search, and when parsing fails they try once more with the body
 * emptied, since they need the header only. The body readers parse once, walk to their section by
 * path and copy attributes over preset defaults, so an absent attribute leaves its default.
 * GetMessageBody works by text search alone. Results are copies, so nothing points into a document
 * after return, but a negative result can leave outputs partly filled.
 */
#include "control/streams/VendorMessageParser.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "control/streams/xmlutil.h"
#include "control/util/HexDigit.h"
#include "control/util/debug_util.h"

namespace {

constexpr char kBodyTag[] = "<MESSAGE_BODY>";
// ClearBody drops everything after the body tag, so this puts back the closing root that the
// envelope check and the parser need.
constexpr char kClearedBody[] = "<MESSAGE_BODY></MESSAGE_BODY>\n</XML_VARNEL>";

// Log texts of the envelope checks, which differ between the two header readers.
struct EnvelopeTexts {
  const char* badAlarm;
  const char* emptyAlarm;
};
constexpr EnvelopeTexts kHeaderTexts = {
    "GetMessageHeader detect bad ALARM_REPORT_MESSAGE message: %s",
    "GetMessageHeader detect bad ALARM_REPORT_MESSAGE message, msg body is empty"};
// This badAlarm text has no %s, so the message itself is not printed with it, unlike in the header
// variant.
constexpr EnvelopeTexts kStatusTexts = {
    "GetMessageHeader detect bad ALARM_REPORT_MESSAGE message ",
    "GetMessageHeader detect bad ALARM_REPORT_MESSAGE message, msg body is empty "};

// Root tags present, and no malformed alarm report.
bool CheckEnvelope(const char* text, const EnvelopeTexts& texts) {
  if (!std::strstr(text, "<XML_VARNEL>")) {
    BSC_LOG(nullptr, "Invalid message, <XML_VARNEL> not found:\n%s", text);
    return false;
  }
  if (!std::strstr(text, "</XML_VARNEL>")) {
    BSC_LOG(nullptr, "Invalid message, </XML_VARNEL> not found:\n%s", text);
    return false;
  }
  if (std::strstr(text, "ALARM_REPORT_MESSAGE")) {
    // Looks for a value of 0 followed by a surplus quote, anywhere in the text and not tied to one
    // attribute.
    if (std::strstr(text, "\"0\"\"")) {
      BSC_LOG(nullptr, texts.badAlarm, text);
      return false;
    }
    // Only these two spellings count as empty here; a self-closed body element passes.
    if (std::strstr(text, "<MESSAGE_BODY></MESSAGE_BODY>") || std::strstr(text, "<MESSAGE_BODY>\n</MESSAGE_BODY>")) {
      BSC_LOG(nullptr, "%s", texts.emptyAlarm);
      return false;
    }
  }
  return true;
}

// The text up to its first "<MESSAGE_BODY>" followed by an empty body and the closing root.
std::string ClearBody(const char* text, const char* bodyTag) {
  // bodyTag must point into text; what stands before it, header included, is kept byte for byte.
  std::string copy(text, static_cast<size_t>(bodyTag - text));
  copy += kClearedBody;
  return copy;
}

const TiXmlElement* ElementAt(const TiXmlNode* from, const char* path) {
  // A missing path and a node that is not an element both come back as null, so callers need one
  // test.
  const TiXmlNode* node = GetElementByPath(from, path);
  return node ? node->ToElement() : nullptr;
}

// Null when absent; "" when the attribute names no value.
const char* Attr(const TiXmlElement* element, const char* name) { return element->Attribute(name); }

bool HasValue(const char* value) { return value && *value; }

// Copies value into a field of fieldSize bytes, zero-terminated; cutting is logged.
void CopyText(char* field, size_t fieldSize, const char* value, const char* what) {
  const size_t length = std::strlen(value);
  // A field of 256 bytes keeps at most 255 characters, which leaves room for the zero.
  const size_t kept = length < fieldSize ? length : fieldSize - 1;
  if (kept < length) BSC_LOG(nullptr, "%s of %zu characters cut to %zu\n", what, length, kept);
  std::memcpy(field, value, kept);
  field[kept] = '\0';
}

void ReadHeaderValue(const TiXmlElement* header, const char* name, std::string& out) {
  const char* value = Attr(header, name);
  // An absent attribute ends up as empty text, so the tests for -3, -4 and -5 in ReadHeader cover
  // both cases.
  out = value ? value : "";
  if (out.size() > kVnlHeaderValueMax) {
    BSC_LOG(nullptr, "GetMessageHeader(): %s of %zu characters cut to %zu\n", name, out.size(), kVnlHeaderValueMax);
    out.resize(kVnlHeaderValueMax);
  }
}

// A character that is no hexadecimal digit counts as 0.
int HexDigit(char c) { return std::max(0, brisca::HexDigitValue(c)); }

// Reads a number attribute into out when present; logs an attribute without a value.
void ReadNumber(const TiXmlElement* element, const char* name, int32_t& out, bool logMissing = true) {
  const char* value = Attr(element, name);
  // An absent or empty attribute leaves out untouched, so whatever the caller stored there
  // beforehand acts as the default.
  if (!HasValue(value)) {
    if (logMissing) BSC_LOG(nullptr, "GetLiveStreamParam(): %s not found!\n", name);
    return;
  }
  out = VnlAtoi(value);
}

void ReadEncoder(const TiXmlElement* element, char (&field)[256]) {
  const char* value = Attr(element, "Encoder");
  if (!HasValue(value)) {
    BSC_LOG(nullptr, "GetLiveStreamParam(): Encoder not found!\n");
    return;
  }
  CopyText(field, sizeof field, value, "GetLiveStreamParam(): Encoder");
}

void ReadConfig(const TiXmlElement* video, LIVE_STREAM_PARAM& param) {
  const char* value = Attr(video, "Config");
  if (!HasValue(value)) {
    BSC_LOG(nullptr, "GetLiveStreamParam(): Config not found!\n");
    return;
  }
  // Two digits make one byte and an odd last digit is dropped: the 5 digits 01640 give 2 bytes,
  // 0x01 and 0x64.
  size_t count = std::strlen(value) / 2;
  if (count > sizeof param.Config) {
    BSC_LOG(nullptr, "GetLiveStreamParam(): Config of %zu bytes cut to %zu\n", count, sizeof param.Config);
    count = sizeof param.Config;
  }
  for (size_t i = 0; i < count; ++i) {
    param.Config[i] = static_cast<uint8_t>(HexDigit(value[2 * i]) << 4 | HexDigit(value[2 * i + 1]));
  }
  param.ConfigLength = static_cast<int32_t>(count);
}

int32_t ReadHeader(std::string& text, std::string& type, std::string& code, std::string& flag, bool retried) {
  const char* raw = text.c_str();
  if (!CheckEnvelope(raw, kHeaderTexts)) return -1;
  TiXmlDocument doc;
  if (!ParseVnlXml(doc, raw)) {
    const char* body = std::strstr(raw, kBodyTag);
    if (!body) {
      BSC_LOG(nullptr, "Invalid message, <MESSAGE_BODY> not found: %s", raw);
      return -1;
    }
    // Clearing an already cleared text yields the same text again, so without this stop the
    // recursion would not end.
    if (retried) return -1;
    BSC_LOG(nullptr, "ixmlParseBuffer message failed, clear msg boday and try again: %s", raw);
    // raw and body point into text, so the copy has to be built before the swap replaces its
    // contents.
    std::string shortened = ClearBody(raw, body);
    text.swap(shortened);
    // The second pass runs the envelope check again. An alarm report whose body was just cleared
    // now matches the empty-body test and gives -1, while other messages go on to their header.
    return ReadHeader(text, type, code, flag, true);
  }
  const TiXmlElement* root = doc.RootElement();
  const TiXmlElement* header = root ? root->FirstChildElement("MESSAGE_HEADER") : nullptr;
  if (!header) return -2;
  ReadHeaderValue(header, "Msg_type", type);
  ReadHeaderValue(header, "Msg_code", code);
  ReadHeaderValue(header, "Msg_flag", flag);
  // The three outputs are already filled here, so even a result of -3 to -5 carries the values
  // that were found.
  if (type.empty()) return -3;
  if (code.empty()) return -4;
  if (flag.empty()) return -5;
  return 0;
}

// The root element of a parsed text, or null (the text is logged) when it is not XML.
const TiXmlElement* ParseRoot(TiXmlDocument& doc, const char* text, const char* who) {
  if (!text || !ParseVnlXml(doc, text)) {
    BSC_LOG(nullptr, "%s: parse message failed\n", who);
    return nullptr;
  }
  // The element belongs to doc, so the caller has to keep doc alive for as long as it uses the
  // result.
  return doc.RootElement();
}

}  // namespace

int32_t GetMessageHeader(std::string& text, std::string& type, std::string& code, std::string& flag) {
  type.clear();
  code.clear();
  flag.clear();
  return ReadHeader(text, type, code, flag, false);
}

int32_t GetMessageBody(const char* text, std::string& body) {
  body.clear();
  const char* start = text ? std::strstr(text, kBodyTag) : nullptr;
  if (!start) return -1;
  // sizeof counts the terminating zero; less 1 it is the 14 characters of the tag. Line breaks
  // just inside the tags stay part of body.
  start += sizeof kBodyTag - 1;
  const char* end = std::strstr(start, "</MESSAGE_BODY>");
  if (!end) return -1;
  body.assign(start, static_cast<size_t>(end - start));
  return 0;
}

int32_t GetUserAuthResponse(const char* text, std::string& sessionId) {
  sessionId.clear();
  TiXmlDocument doc;
  if (!text || !ParseVnlXml(doc, text)) return -1;
  const TiXmlNode* node = GetElementByPath(doc.RootElement(), "MESSAGE_BODY/USER_AUTH_RESPONSE");
  if (!node) return -2;
  const TiXmlElement* response = node->ToElement();
  if (!response) return -3;
  // A missing Sessionid still returns 0, with sessionId left empty.
  const char* value = Attr(response, "Sessionid");
  sessionId = value ? value : "";
  return 0;
}

int32_t GetLiveStreamParam(const char* text, LIVE_STREAM_PARAM& param) {
  std::memset(&param, 0, sizeof param);
  TiXmlDocument doc;
  const TiXmlElement* root = ParseRoot(doc, text, "GetLiveStreamParam()");
  if (!root) return -1;

  const TiXmlElement* trans = ElementAt(root, "MESSAGE_BODY/TRANS_PARAM");
  if (!trans) return -2;
  ReadNumber(trans, "StreamID", param.StreamID, false);
  ReadNumber(trans, "VideoStream", param.VideoStream, false);
  ReadNumber(trans, "AudioEnable", param.AudioEnable, false);
  ReadNumber(trans, "Multicast", param.Multicast, false);
  ReadNumber(trans, "VideoPort", param.VideoPort, false);
  ReadNumber(trans, "AudioPort", param.AudioPort, false);
  ReadNumber(trans, "UseTcp", param.UseTcp, false);
  const char* address = Attr(trans, "MulticastAddress");
  // inet_addr gives the address in network byte order, and INADDR_NONE for text it cannot read.
  if (HasValue(address)) param.MulticastAddress = inet_addr(address);
  // With TCP in use, neither the multicast address nor the audio port is demanded. The tests must
  // stay below the reads of UseTcp, Multicast and AudioEnable, which they depend on.
  if (param.UseTcp == 0) {
    if (param.Multicast != 0 && !HasValue(address)) {
      BSC_LOG(nullptr, "multicast but no multicast address!\n");
      return -1;
    }
    if (param.AudioEnable != 0 && !HasValue(Attr(trans, "AudioPort"))) {
      BSC_LOG(nullptr, "audioenable but no audio port!\n");
      return -1;
    }
  }

  const TiXmlElement* video = ElementAt(root, "MESSAGE_BODY/VIDEO_PARAM");
  if (!video) return -2;
  ReadEncoder(video, param.VideoEncoder);
  ReadNumber(video, "Width", param.Width);
  ReadNumber(video, "Height", param.Height);
  ReadNumber(video, "Framerate", param.Framerate);
  ReadNumber(video, "Bitrate", param.Bitrate);
  ReadConfig(video, param);

  // AudioEnable comes from TRANS_PARAM. When it is 0, an audio section is ignored and the audio
  // fields keep the zeros set at the start; otherwise a missing section fails the whole reply.
  if (param.AudioEnable != 0) {
    const TiXmlElement* audio = ElementAt(root, "MESSAGE_BODY/AUDIO_PARAM");
    if (!audio) return -2;
    ReadEncoder(audio, param.AudioEncoder);
    ReadNumber(audio, "SampleRate", param.SampleRate);
    ReadNumber(audio, "SampleWidth", param.SampleWidth);
    ReadNumber(audio, "Channels", param.Channels);
    ReadNumber(audio, "Bitrate", param.AudioBitrate, false);
  }
  return 0;
}

int32_t GetAlarmReportParam(const char* text, std::vector<ALARM_ITEM_RECORD>& records) {
  records.clear();
  TiXmlDocument doc;
  const TiXmlElement* root = ParseRoot(doc, text, "GetAlarmReportParam()");
  if (!root) return -1;
  const TiXmlElement* report = ElementAt(root, "MESSAGE_BODY/ALARM_REPORT_PARAM");
  if (!report) return -2;

  // -1 stands for a source or channel the report does not name. The pair is read once per report
  // and copied into item records below.
  int32_t src = -1, channelId = -1;
  if (const TiXmlElement* source = ElementAt(report, "SRC_INFO")) {
    ReadNumber(source, "Src", src, false);
    ReadNumber(source, "ChannelId", channelId, false);
  }
  size_t count = 0;
  for (const TiXmlElement* item = report->FirstChildElement("ALARM_ITEM"); item;
       item = item->NextSiblingElement("ALARM_ITEM")) {
    ++count;
  }
  if (count == 0) return -3;
  records.assign(count, ALARM_ITEM_RECORD{});
  records[0].Src = -1;
  records[0].ChannelId = -1;

  // The second loop visits the same elements as the counting loop, so record stays inside the
  // vector. A change to one loop's filter has to be made in both.
  ALARM_ITEM_RECORD* record = records.data();
  for (const TiXmlElement* item = report->FirstChildElement("ALARM_ITEM"); item;
       item = item->NextSiblingElement("ALARM_ITEM"), ++record) {
    // Either part of an item may be absent; the record still counts, with the fields of that part
    // left as preset.
    if (const TiXmlElement* time = ElementAt(item, "ALARM_TIME")) {
      record->Src = src;
      record->ChannelId = channelId;
      ReadNumber(time, "Year", record->Year, false);
      ReadNumber(time, "Month", record->Month, false);
      ReadNumber(time, "Day", record->Day, false);
      ReadNumber(time, "WDay", record->WDay, false);
      ReadNumber(time, "Hour", record->Hour, false);
      ReadNumber(time, "Minute", record->Minute, false);
      ReadNumber(time, "Second", record->Second, false);
    }
    if (const TiXmlElement* info = ElementAt(item, "ALARM_INFO")) {
      ReadNumber(info, "Alarm_code", record->Alarm_code, false);
      ReadNumber(info, "Alarm_flag", record->Alarm_flag, false);
      ReadNumber(info, "Alarm_level", record->Alarm_level, false);
      if (const char* data = Attr(info, "Alarm_data")) {
        CopyText(record->Alarm_data, sizeof record->Alarm_data, data, "GetAlarmReportParam(): Alarm_data");
      }
    }
  }
  return static_cast<int32_t>(count);
}

int32_t GetRaStartResponse(const char* text, uint32_t& rtpRecvPort, uint32_t& audioType, uint32_t& sampleRate,
                           uint32_t& bitsPerSample, uint32_t& channels, uint32_t& connectionType) {
  // Defaults are set before parsing, so they also stand after a failure: rate 8000, 16 bits, one
  // channel.
  rtpRecvPort = 0;
  audioType = 0;
  sampleRate = 8000;
  bitsPerSample = 16;
  channels = 1;
  connectionType = 0;
  TiXmlDocument doc;
  const TiXmlElement* root = ParseRoot(doc, text, "GetRaStartResponse()");
  if (!root) return -1;
  const TiXmlElement* response = ElementAt(root, "MESSAGE_BODY/RA_START_RESPONSE");
  if (!response) return -2;
  auto number = [response](const char* name, uint32_t& out) {
    // Unlike ReadNumber, this hands an empty value on to VnlAtoi; only an absent attribute keeps
    // the default.
    if (const char* value = Attr(response, name)) out = static_cast<uint32_t>(VnlAtoi(value));
  };
  // A codec text that contains AAC gives 1; another text, or none, keeps 0.
  if (const char* codec = Attr(response, "AudioCodec"); codec && std::strstr(codec, "AAC")) audioType = 1;
  number("Samplerate", sampleRate);
  number("BitsPerSample", bitsPerSample);
  number("Channels", channels);
  number("RTPRecvPort", rtpRecvPort);
  number("ConnectionType", connectionType);
  return 0;
}

int32_t GetPosParam(const char* text, int64_t& startPos, uint32_t& dataLen, int64_t defaultFilePos) {
  startPos = -1;
  dataLen = 0;
  TiXmlDocument doc;
  const TiXmlElement* root = ParseRoot(doc, text, "GetPosParam()");
  if (!root) return -1;
  const TiXmlElement* pos = ElementAt(root, "MESSAGE_BODY/POS");
  if (!pos) return -2;
  if (const char* value = Attr(pos, "StartPos")) startPos = VnlAtoi64(value);
  const char* fileStart = Attr(pos, "FileStartPos");
  // FileStartPos wins whenever it is present, even as 0. With StartPos 100, no FileStartPos and
  // defaultFilePos 5000, the result is 5100.
  const int64_t offset = fileStart ? VnlAtoi64(fileStart) : defaultFilePos;
  // Wraps instead of overflowing on hostile values.
  startPos = static_cast<int64_t>(static_cast<uint64_t>(startPos) + static_cast<uint64_t>(offset));
  if (const char* value = Attr(pos, "DataLen")) dataLen = static_cast<uint32_t>(VnlAtoi(value));
  return 0;
}

int32_t GetNVRIPCStatus(const char* text, std::string& status) {
  status.clear();
  if (!text || !CheckEnvelope(text, kStatusTexts)) return -1;
  // text is const here, so the shortened copy gets a document of its own. Both live until the
  // return, because status is read from whichever one parsed.
  TiXmlDocument doc, cleared;
  const TiXmlDocument* parsed = &doc;
  if (!ParseVnlXml(doc, text)) {
    const char* body = std::strstr(text, kBodyTag);
    if (!body) {
      BSC_LOG(nullptr, "Invalid message, <MESSAGE_BODY> not found: %s", text);
      return -1;
    }
    // Unlike in ReadHeader, the envelope is not checked again, so an alarm report with an
    // unreadable body can still give a status.
    if (!ParseVnlXml(cleared, ClearBody(text, body).c_str())) return -1;
    parsed = &cleared;
  }
  const TiXmlElement* root = parsed->RootElement();
  const TiXmlElement* header = root ? root->FirstChildElement("MESSAGE_HEADER") : nullptr;
  if (!header) return -2;
  const char* streamStat = Attr(header, "streamstat");
  const char* ipcsStat = Attr(header, "Ipcs_stat");
  // An empty streamstat counts as absent and falls through to Ipcs_stat.
  if (HasValue(streamStat)) {
    status = streamStat;
  } else if (ipcsStat) {
    status = ipcsStat;
  }
  return status.empty() ? -3 : 0;
}
