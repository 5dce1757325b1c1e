/*
 * Pins the exact text the message builders write, down to each line break, and what they do when
 * the caller's buffer is too small. Envelope assembles an expected string around a body, and Built
 * runs one builder in a guarded buffer, so that the golden table can compare plain strings. The
 * remaining tests check that the fixed-buffer and growing-string envelope functions agree, that
 * caller text is escaped so TinyXML reads it back unchanged, and that a message too long for its
 * buffer yields -1.
 */
#include "control/streams/VendorMessageBuilder.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/streams/VendorProtocol.h"

namespace {

// The MESSAGE_HEADER tag is left open so that attributes can follow. No line break stands between
// declaration and root; the media data message has one there, so its row spells out the whole
// text.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"GB2312\" ?><XML_VARNEL>\n<MESSAGE_HEADER\n";

// An empty body gives the self-closing MESSAGE_BODY tag; otherwise the body stands on lines of its
// own between an open and a close tag. Msg_flag is fixed at 0.
std::string Envelope(const std::string& type, const std::string& code, const std::string& body) {
  std::string text = kHead + "Msg_type=\"" + type + "\"\nMsg_code=\"" + code + "\"\nMsg_flag=\"0\"\n/>";
  if (body.empty()) return text + "<MESSAGE_BODY/>\n</XML_VARNEL>";
  return text + "<MESSAGE_BODY>\n" + body + "\n</MESSAGE_BODY>\n</XML_VARNEL>";
}

// Builds into a buffer with guard bytes behind it; checks length and terminating zero.
std::string Built(int32_t (*build)(char*, int32_t)) {
  // The builder is told of kVnlPtzMessageSize bytes only; the 16 extra '#' bytes make a write past
  // that limit visible.
  std::vector<char> buffer(kVnlPtzMessageSize + 16, '#');
  const int32_t length = build(buffer.data(), kVnlPtzMessageSize);
  EXPECT_GE(length, 0);
  // EXPECT does not end the function, so a failed build must return here before its negative
  // length is used as an index.
  if (length < 0) return {};
  EXPECT_EQ(buffer[length], '\0');
  EXPECT_EQ(buffer[kVnlPtzMessageSize], '#');
  return std::string(buffer.data(), length);
}

// The builder is a plain function pointer, so a row's lambda may capture nothing and carries its
// arguments in its own body.
struct GoldenCase {
  const char* name;
  int32_t (*build)(char*, int32_t);
  std::string expected;
};

TEST(VendorMessageBuilder, EveryRequestMatchesItsGoldenText) {
  // Channel 0 leaves ChannelId out, while channel 3 is written as ChannelId 2 and channel 1 as
  // ChannelId 0, one lower each time. The PTZ body is copied raw, so its '&' and '<' stay
  // unescaped.
  const std::vector<GoldenCase> cases = {
      {"login", [](char* b, int32_t n) { return BuildUserAuthRequest(b, n, "admin", "secret", u""); },
       Envelope("USER_AUTH_MESSAGE", "CMD_USER_AUTH",
                "<USER_AUTH_PARAM\nUsername=\"admin\"\nPassword=\"secret\"\nAuthMethod=\"1\"/>")},
      {"login with vendor", [](char* b, int32_t n) { return BuildUserAuthRequest(b, n, "admin", "secret", u"V-42"); },
       Envelope("USER_AUTH_MESSAGE", "CMD_USER_AUTH",
                "<USER_AUTH_PARAM\nUsername=\"admin\"\nPassword=\"secret\"\nAuthMethod=\"1\"/>\n"
                "<VENDOR_PARAM VendorId=\"V-42\"/>")},
      {"start", [](char* b, int32_t n) { return BuildStreamStartRequest(b, n, 0, 1, 1); },
       Envelope("LIVE_STREAM_MESSAGE", "CMD_STREAM_START",
                "<STREAM_START_PARAM\nVideoStream=\"1\"\nAudioEnable=\"1\"\nUseTcp=\"1\"\n/>")},
      {"start with channel 3", [](char* b, int32_t n) { return BuildStreamStartRequest(b, n, 3, 0, 1); },
       Envelope("LIVE_STREAM_MESSAGE", "CMD_STREAM_START",
                "<STREAM_START_PARAM\nChannelId=\"2\"\nVideoStream=\"0\"\nAudioEnable=\"1\"\nUseTcp=\"1\"\n/>")},
      {"stop", [](char* b, int32_t n) { return BuildStreamStopRequest(b, n, 0, 77); },
       Envelope("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP", "<STREAM_STOP_PARAM\nStreamID=\"77\"\nUseTcp=\"1\"\n/>")},
      {"stop with channel 1", [](char* b, int32_t n) { return BuildStreamStopRequest(b, n, 1, -5); },
       Envelope("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP",
                "<STREAM_STOP_PARAM\nChannelId=\"0\"\nStreamID=\"-5\"\nUseTcp=\"1\"\n/>")},
      {"heartbeat", [](char* b, int32_t n) { return BuildHeartbeatRequest(b, n); },
       kHead + "Msg_type=\"VNL_HEARTBEAT_MESSAGE\"\nMsg_code=\"CMD_HEARTBEAT\"\nMsg_flag=\"0\"\n/>"
               "<MESSAGE_BODY/>\n</XML_VARNEL>"},
      {"ptz", [](char* b, int32_t n) { return BuildPtzRequest(b, n, "<PTZ_PARAM Cmd=\"UP\" Speed=\"3\"/>&raw<"); },
       Envelope("PTZ_CONTROL_MESSAGE", "PTZ_CMD", "<PTZ_PARAM Cmd=\"UP\" Speed=\"3\"/>&raw<")},
      {"talk start", [](char* b, int32_t n) { return BuildRaStartRequest(b, n, 0, "S1"); },
       Envelope("REVERSE_AUDIO_MESSAGE", "CMD_RA_START",
                "<RA_START_PARAM\nAudioForamt=\"G711\"\nChannels=\"1\"\nSampleRate=\"8000\"\nBitrate=\"64000\"\n"
                "RTPSendPort=\"0\"  ConnectType=\"1\"\nSessionid=\"S1\"\n/>")},
      {"talk stop", [](char* b, int32_t n) { return BuildRaStopRequest(b, n, "S1"); },
       Envelope("REVERSE_AUDIO_MESSAGE", "CMD_RA_STOP", "<RA_STOP_PARAM\nSessionid=\"S1\"\n/>")},
      {"media data", [](char* b, int32_t n) { return BuildMediaDataMessage(b, n, 1044); },
       "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VARNEL>\n<MESSAGE_HEADER\nMsg_type=\"MEDIA_DATA_MESSAGE\"\n"
       "Msg_code=\"3\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n<POS\nStartPos=\"0\"\nDataLen=\"1044\"\n/>\n"
       "</MESSAGE_BODY>\n</XML_VARNEL>"},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Built(c.build), c.expected);
  }
}

TEST(VendorMessageBuilder, EnvelopeFormsAndTheStringVariantAgree) {
  char buffer[kVnlControlMessageSize];
  // The cast gives the braced list one element type; a bare nullptr beside string literals would
  // not deduce.
  for (const char* body : {static_cast<const char*>(nullptr), "", "<X/>"}) {
    const int32_t length = BuildVnlMessage(buffer, sizeof buffer, "T", "C", "7", body);
    // Starting from old text proves that the string variant replaces the content instead of
    // appending to it.
    std::string grown = "old text";
    EXPECT_EQ(BuildVnlMessageString(grown, "T", "C", "7", body), length);
    EXPECT_EQ(grown, std::string(buffer, length));
    EXPECT_EQ(std::strlen(buffer), static_cast<size_t>(length));
  }
  BuildVnlMessage(buffer, sizeof buffer, "T", "C", "7", "<X/>");
  EXPECT_TRUE(std::string(buffer).ends_with("/><MESSAGE_BODY>\n<X/>\n</MESSAGE_BODY>\n</XML_VARNEL>"));
  BuildVnlMessage(buffer, sizeof buffer, "T", "C", "7", "");
  EXPECT_TRUE(std::string(buffer).ends_with("/><MESSAGE_BODY/>\n</XML_VARNEL>"));
}

TEST(VendorMessageBuilder, OutsideTextIsEscapedAndReadsBackUnchanged) {
  // Holds all five characters for which XML predefines an entity, so one value exercises each
  // escape.
  const std::string password = "p\" < & '>x";
  char buffer[kVnlControlMessageSize];
  ASSERT_GT(BuildUserAuthRequest(buffer, sizeof buffer, "us&er", password, u"V\"1"), 0);
  const std::string text = buffer;
  EXPECT_NE(text.find("Password=\"p&quot; &lt; &amp; &apos;&gt;x\""), std::string::npos) << text;
  EXPECT_NE(text.find("Username=\"us&amp;er\""), std::string::npos);
  EXPECT_NE(text.find("VendorId=\"V&quot;1\""), std::string::npos);

  TiXmlDocument doc;
  // Parsing turns the entities back into characters, so equal attributes prove that escaping lost
  // nothing.
  doc.Parse(buffer);
  ASSERT_FALSE(doc.Error()) << doc.ErrorDesc();
  const TiXmlElement* auth = doc.RootElement()->FirstChildElement("MESSAGE_BODY")->FirstChildElement("USER_AUTH_PARAM");
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(std::string(auth->Attribute("Password")), password);
  EXPECT_EQ(std::string(auth->Attribute("Username")), "us&er");

  ASSERT_GT(BuildRaStopRequest(buffer, sizeof buffer, "a\"b"), 0);
  EXPECT_NE(std::string(buffer).find("Sessionid=\"a&quot;b\""), std::string::npos);
  ASSERT_GT(BuildRaStartRequest(buffer, sizeof buffer, 9, "<s>"), 0);
  EXPECT_NE(std::string(buffer).find("Sessionid=\"&lt;s&gt;\""), std::string::npos);
}

TEST(VendorMessageBuilder, AMessageThatDoesNotFitIsRefusedWithoutWritingPastTheBuffer) {
  const int32_t length = BuildHeartbeatRequest(nullptr, 0);
  EXPECT_EQ(length, -1);
  std::string full;
  // The returned length leaves out the terminating zero, so a buffer of needed bytes is one too
  // small and needed + 1 is the first size that fits.
  const int32_t needed = BuildVnlMessageString(full, kVnlHeartbeatMessage, kVnlCmdHeartbeat, "0", nullptr);
  for (int32_t size : {1, needed - 1, needed}) {
    std::vector<char> buffer(size + 8, '#');
    EXPECT_EQ(BuildHeartbeatRequest(buffer.data(), size), -1) << size;
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(std::string(buffer.data() + size, 8), "########");
  }
  std::vector<char> exact(needed + 1);
  EXPECT_EQ(BuildHeartbeatRequest(exact.data(), needed + 1), needed);

  // A login with a long password does not fit the 1024-byte request buffer.
  char buffer[kVnlControlMessageSize + 8];
  std::memset(buffer, '#', sizeof buffer);
  // Escaping makes each '&' five characters long, so this password alone would need 10000 bytes.
  EXPECT_EQ(BuildUserAuthRequest(buffer, kVnlControlMessageSize, "u", std::string(2000, '&'), u""), -1);
  EXPECT_EQ(std::string(buffer + kVnlControlMessageSize, 8), "########");
}

}  // namespace
