/*
 * Feeds hand-built vendor replies to the parser functions and pins their result codes, the values
 * they extract and what they leave in their outputs on failure. Reply and Header assemble a
 * well-formed message, and StreamReply and AlarmReply wrap Reply for the two larger message kinds.
 * GetMessageHeader may rewrite the text it is given: a body that does not parse is emptied and the
 * header is read from what remains. The other functions look for one element in the body, except
 * GetNVRIPCStatus, which reads header attributes. Their negative codes tell unreadable text (-1)
 * from a missing element (-2) and, in some, from missing content (-3).
 */
#include "control/streams/VendorMessageParser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char kDecl[] = "<?xml version=\"1.0\" encoding=\"GB2312\" ?>";

// The attributes are pasted into the open header tag as they are, so a test can leave one out or
// append further ones. The line breaks around the body belong to it and come back from
// GetMessageBody.
std::string Reply(const std::string& headerAttrs, const std::string& body) {
  return std::string(kDecl) + "<XML_VARNEL>\n<MESSAGE_HEADER\n" + headerAttrs + "\n/><MESSAGE_BODY>\n" + body +
         "\n</MESSAGE_BODY>\n</XML_VARNEL>";
}

// Yields attribute text only, not a tag, which lets the status test append Ipcs_stat and
// streamstat to it.
std::string Header(const std::string& type, const std::string& code, const std::string& flag) {
  return "Msg_type=\"" + type + "\"\nMsg_code=\"" + code + "\"\nMsg_flag=\"" + flag + "\"";
}

TEST(GetMessageHeader, ResultCodes) {
  struct Case {
    const char* name;
    std::string text;
    int32_t result;
  };
  // The codes follow the order of the checks: -1 for text without a usable root, -2 for no header,
  // then -3, -4 and -5 for an empty or absent type, code and flag. Alarm reports are held to more
  // than other messages: a body of nothing but a line break gives -1, while message type A passes
  // with an empty one. The header need not be the first child of the root.
  const std::vector<Case> cases = {
      {"valid", Reply(Header("USER_AUTH_MESSAGE", "CMD_USER_AUTH", "0"), "<X/>"), 0},
      {"no root open", "<MESSAGE_HEADER Msg_type=\"a\"/></XML_VARNEL>", -1},
      {"no root close", std::string(kDecl) + "<XML_VARNEL><MESSAGE_HEADER Msg_type=\"a\" Msg_code=\"b\" Msg_flag=\"0\"/>", -1},
      {"not XML, no body", "<XML_VARNEL><MESSAGE_HEADER Msg_type=\"a </XML_VARNEL>", -1},
      {"bad alarm quote text", Reply(Header("ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", "0"), "<A Src=\"0\"\"/>"), -1},
      {"alarm with empty body", std::string(kDecl) + "<XML_VARNEL><MESSAGE_HEADER " +
                                    Header("ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", "0") +
                                    "/><MESSAGE_BODY>\n</MESSAGE_BODY></XML_VARNEL>", -1},
      {"other message with empty body", std::string(kDecl) + "<XML_VARNEL><MESSAGE_HEADER " + Header("A", "B", "0") +
                                            "/><MESSAGE_BODY></MESSAGE_BODY></XML_VARNEL>", 0},
      {"no header", std::string(kDecl) + "<XML_VARNEL><OTHER/></XML_VARNEL>", -2},
      {"header not first child", std::string(kDecl) + "<XML_VARNEL><X/><MESSAGE_HEADER " + Header("A", "B", "0") +
                                     "/></XML_VARNEL>", 0},
      {"empty type", Reply(Header("", "CMD", "0"), "<X/>"), -3},
      {"no code", Reply("Msg_type=\"T\" Msg_flag=\"0\"", "<X/>"), -4},
      {"empty flag", Reply(Header("T", "C", ""), "<X/>"), -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is copied because the parser may change it and the row is const. The outputs start
    // as "x" so that clearing them on failure can be seen.
    std::string text = c.text, type = "x", code = "x", flag = "x";
    EXPECT_EQ(GetMessageHeader(text, type, code, flag), c.result);
    // Rows with -3 to -5 are left out of both branches, so the table promises nothing about the
    // outputs for those codes.
    if (c.result == 0) {
      EXPECT_FALSE(type.empty());
    } else if (c.result == -1 || c.result == -2) {
      EXPECT_TRUE(type.empty() && code.empty() && flag.empty());
    }
  }
}

TEST(GetMessageHeader, BrokenBodyIsClearedAndTheHeaderStillRead) {
  // The unclosed tag makes the first parse fail. Only the header matters to this caller, so the
  // body is emptied and the header still gives 0, with the flag "-2" returned as text.
  std::string text = Reply(Header("PTZ_CONTROL_MESSAGE", "PTZ_CMD", "-2"), "<unclosed><a b=>");
  std::string type, code, flag;
  ASSERT_EQ(GetMessageHeader(text, type, code, flag), 0);
  EXPECT_EQ(type, "PTZ_CONTROL_MESSAGE");
  EXPECT_EQ(code, "PTZ_CMD");
  EXPECT_EQ(flag, "-2");
  // The caller sees the shortened text.
  EXPECT_TRUE(text.ends_with("/><MESSAGE_BODY></MESSAGE_BODY>\n</XML_VARNEL>")) << text;

  // A tail shorter than the cleared body is replaced without any overrun.
  text = std::string(kDecl) + "<XML_VARNEL><MESSAGE_HEADER " + Header("A", "B", "0") + "/></XML_VARNEL><MESSAGE_BODY>";
  // Here the root closes before MESSAGE_BODY opens. Everything from that tag on is replaced by the
  // longer cleared body and a closing root tag, so the text grows, and the header in front is
  // still read.
  EXPECT_EQ(GetMessageHeader(text, type, code, flag), 0);
  EXPECT_EQ(type, "A");
  EXPECT_TRUE(text.ends_with("</XML_VARNEL><MESSAGE_BODY></MESSAGE_BODY>\n</XML_VARNEL>")) << text;

  // A header that is itself broken fails the second parse too.
  text = std::string(kDecl) + "<XML_VARNEL><MESSAGE_HEADER Msg_type=\"a/><MESSAGE_BODY><x></XML_VARNEL>";
  // The type's quote is never closed, so emptying the body cannot help. The text has been
  // rewritten all the same, which callers must expect even with -1.
  EXPECT_EQ(GetMessageHeader(text, type, code, flag), -1);
  EXPECT_TRUE(text.ends_with("<MESSAGE_BODY></MESSAGE_BODY>\n</XML_VARNEL>"));
}

TEST(GetMessageHeader, LongValuesAreCutTo255) {
  // The flag is one character over the limit, 256 cut to 255, and the type is well over it;
  // neither counts as an error.
  std::string text = Reply(Header(std::string(300, 'T'), "C", std::string(256, '1')), "<X/>");
  std::string type, code, flag;
  ASSERT_EQ(GetMessageHeader(text, type, code, flag), 0);
  EXPECT_EQ(type, std::string(255, 'T'));
  EXPECT_EQ(flag, std::string(255, '1'));
}

TEST(GetMessageHeader, DeepNestingIsRefusedNotRecursed) {
  std::string deep;
  // None of the 200000 tags is closed. A parser that recursed once per level could exhaust the
  // stack here, so the depth must be refused before that happens.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  std::string text = Reply(Header("A", "B", "0"), deep);
  std::string type, code, flag;
  // The body is refused, cleared, and the header read from the shortened text.
  EXPECT_EQ(GetMessageHeader(text, type, code, flag), 0);
  EXPECT_EQ(type, "A");
}

TEST(GetMessageBody, TextBetweenTheTags) {
  std::string body;
  EXPECT_EQ(GetMessageBody(Reply(Header("A", "B", "0"), "<X y=\"1\"/>").c_str(), body), 0);
  // The text is returned verbatim, including the line breaks that Reply puts around the body.
  EXPECT_EQ(body, "\n<X y=\"1\"/>\n");
  EXPECT_EQ(GetMessageBody("<MESSAGE_BODY>no end", body), -1);
  EXPECT_EQ(GetMessageBody("no start</MESSAGE_BODY>", body), -1);
  // Both tags are present but in the wrong order, so finding each one on its own is not enough.
  EXPECT_EQ(GetMessageBody("</MESSAGE_BODY><MESSAGE_BODY>x", body), -1);
  EXPECT_EQ(GetMessageBody(nullptr, body), -1);
}

TEST(GetUserAuthResponse, SessionIdAndCodes) {
  std::string session = "old";
  EXPECT_EQ(GetUserAuthResponse(Reply(Header("U", "C", "0"), "<USER_AUTH_RESPONSE Sessionid=\"abc\"/>").c_str(), session), 0);
  EXPECT_EQ(session, "abc");
  EXPECT_EQ(GetUserAuthResponse(Reply(Header("U", "C", "0"), "<USER_AUTH_RESPONSE/>").c_str(), session), 0);
  // A missing Sessionid still counts as success, but it empties the string, so the earlier "abc"
  // does not survive.
  EXPECT_EQ(session, "");
  EXPECT_EQ(GetUserAuthResponse(Reply(Header("U", "C", "0"), "<OTHER/>").c_str(), session), -2);
  // The name occurs as plain text but no such element exists, which gives -3 instead of the -2 for
  // a body that lacks the name.
  EXPECT_EQ(GetUserAuthResponse("<XML_VARNEL><MESSAGE_BODY>USER_AUTH_RESPONSE</MESSAGE_BODY></XML_VARNEL>", session), -3);
  EXPECT_EQ(GetUserAuthResponse("<XML_VARNEL>", session), -1);
}

std::string StreamReply(const std::string& trans, const std::string& video, const std::string& audio) {
  // TRANS_PARAM is written in every case; an empty video or audio string leaves that whole section
  // out, not just its attributes.
  std::string body = "<TRANS_PARAM " + trans + "/>";
  if (!video.empty()) body += "\n<VIDEO_PARAM " + video + "/>";
  if (!audio.empty()) body += "\n<AUDIO_PARAM " + audio + "/>";
  return Reply(Header("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", "0"), body);
}

TEST(GetLiveStreamParam, ReadsAFullReply) {
  LIVE_STREAM_PARAM p;
  const std::string text = StreamReply(
      "StreamID=\"12\" VideoStream=\"1\" AudioEnable=\"1\" Multicast=\"1\" MulticastAddress=\"239.1.2.3\" "
      "VideoPort=\"5000\" AudioPort=\"5002\" UseTcp=\"1\"",
      "Encoder=\"H264\" Width=\"1920\" Height=\"1080\" Framerate=\"25\" Bitrate=\"4000\" Config=\"0011AbZ\"",
      "Encoder=\"G711\" SampleRate=\"8000\" SampleWidth=\"16\" Channels=\"1\" Bitrate=\"64000\"");
  ASSERT_EQ(GetLiveStreamParam(text.c_str(), p), 0);
  EXPECT_EQ(p.StreamID, 12);
  EXPECT_EQ(p.VideoStream, 1);
  EXPECT_EQ(p.AudioEnable, 1);
  EXPECT_EQ(p.Multicast, 1);
  // The address is stored as inet_addr returns it, in network byte order.
  EXPECT_EQ(p.MulticastAddress, inet_addr("239.1.2.3"));
  EXPECT_EQ(p.VideoPort, 5000);
  EXPECT_EQ(p.AudioPort, 5002);
  EXPECT_EQ(p.UseTcp, 1);
  EXPECT_STREQ(p.VideoEncoder, "H264");
  EXPECT_EQ(p.Width, 1920);
  EXPECT_EQ(p.Height, 1080);
  EXPECT_EQ(p.Framerate, 25);
  EXPECT_EQ(p.Bitrate, 4000);
  ASSERT_EQ(p.ConfigLength, 3);  // the odd Z is dropped
  // Config is hex text read in pairs, in either letter case: "0011AbZ" gives 00, 11 and AB.
  EXPECT_EQ(p.Config[0], 0x00);
  EXPECT_EQ(p.Config[1], 0x11);
  EXPECT_EQ(p.Config[2], 0xAB);
  EXPECT_STREQ(p.AudioEncoder, "G711");
  EXPECT_EQ(p.SampleRate, 8000);
  EXPECT_EQ(p.SampleWidth, 16);
  EXPECT_EQ(p.Channels, 1);
  EXPECT_EQ(p.AudioBitrate, 64000);
}

TEST(GetLiveStreamParam, Cases) {
  struct Case {
    const char* name;
    std::string text;
    int32_t result;
  };
  const std::string video = "Encoder=\"H264\"";
  // Over UDP the reply must say where the media goes: enabled audio needs AudioPort, and multicast
  // needs MulticastAddress. Over TCP the missing audio port is accepted. VIDEO_PARAM is required
  // throughout, AUDIO_PARAM only when AudioEnable is 1.
  const std::vector<Case> cases = {
      {"udp audio without port", StreamReply("UseTcp=\"0\" AudioEnable=\"1\"", video, "Encoder=\"G711\""), -1},
      {"tcp audio without port", StreamReply("UseTcp=\"1\" AudioEnable=\"1\"", video, "Encoder=\"G711\""), 0},
      {"udp multicast without address", StreamReply("UseTcp=\"0\" Multicast=\"1\"", video, ""), -1},
      {"udp multicast with address", StreamReply("UseTcp=\"0\" Multicast=\"1\" MulticastAddress=\"239.0.0.1\"", video, ""), 0},
      {"no trans", Reply(Header("L", "C", "0"), "<VIDEO_PARAM/>"), -2},
      {"no video", StreamReply("UseTcp=\"1\"", "", ""), -2},
      {"audio enabled, no audio section", StreamReply("UseTcp=\"1\" AudioEnable=\"1\"", video, ""), -2},
      {"audio off, no audio section", StreamReply("UseTcp=\"1\" AudioEnable=\"0\"", video, ""), 0},
      {"not XML", "<XML_VARNEL><MESSAGE_BODY>", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LIVE_STREAM_PARAM p;
    EXPECT_EQ(GetLiveStreamParam(c.text.c_str(), p), c.result);
  }
}

TEST(GetLiveStreamParam, OversizedFieldsAreCut) {
  LIVE_STREAM_PARAM p;
  // 1000 hex digits stand for 500 bytes, of which the first 256 are kept. The encoder names are
  // cut to 255 characters plus the terminating zero, and the audio name of 256 tests the exact
  // edge.
  const std::string config(1000, 'f');
  const std::string text = StreamReply("UseTcp=\"1\" AudioEnable=\"1\"",
                                       "Encoder=\"" + std::string(400, 'e') + "\" Config=\"" + config + "\"",
                                       "Encoder=\"" + std::string(256, 'a') + "\"");
  ASSERT_EQ(GetLiveStreamParam(text.c_str(), p), 0);
  EXPECT_EQ(std::string(p.VideoEncoder), std::string(255, 'e'));
  EXPECT_EQ(std::string(p.AudioEncoder), std::string(255, 'a'));
  EXPECT_EQ(p.ConfigLength, 256);
  EXPECT_EQ(p.Config[255], 0xff);
}

std::string AlarmReply(const std::string& report) {
  return Reply(Header("ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", "0"), "<ALARM_REPORT_PARAM>" + report + "</ALARM_REPORT_PARAM>");
}

TEST(GetAlarmReportParam, ItemsInOrder) {
  const std::string text = AlarmReply(
      "<SRC_INFO Src=\"3\" ChannelId=\"4\"/>"
      "<ALARM_ITEM><ALARM_TIME Year=\"2024\" Month=\"5\" Day=\"6\" WDay=\"1\" Hour=\"7\" Minute=\"8\" Second=\"9\"/>"
      "<ALARM_INFO Alarm_code=\"10\" Alarm_flag=\"1\" Alarm_level=\"2\" Alarm_data=\"motion\"/></ALARM_ITEM>"
      "<OTHER/>"
      "<ALARM_ITEM><ALARM_INFO Alarm_code=\"11\" Alarm_data=\"" + std::string(300, 'd') + "\"/></ALARM_ITEM>"
      "<ALARM_ITEM><ALARM_TIME Year=\"2025\"/></ALARM_ITEM>");
  std::vector<ALARM_ITEM_RECORD> items;
  ASSERT_EQ(GetAlarmReportParam(text.c_str(), items), 3);
  ASSERT_EQ(items.size(), 3u);
  // Src and ChannelId come from SRC_INFO, which stands once beside the items, and are copied into
  // the records. The unknown element between two items is skipped and takes no place in the
  // result.
  EXPECT_EQ(items[0].Src, 3);
  EXPECT_EQ(items[0].ChannelId, 4);
  EXPECT_EQ(items[0].Year, 2024);
  EXPECT_EQ(items[0].Month, 5);
  EXPECT_EQ(items[0].Day, 6);
  EXPECT_EQ(items[0].WDay, 1);
  EXPECT_EQ(items[0].Hour, 7);
  EXPECT_EQ(items[0].Minute, 8);
  EXPECT_EQ(items[0].Second, 9);
  EXPECT_EQ(items[0].Alarm_code, 10);
  EXPECT_EQ(items[0].Alarm_flag, 1);
  EXPECT_EQ(items[0].Alarm_level, 2);
  EXPECT_STREQ(items[0].Alarm_data, "motion");
  // Without ALARM_TIME the source is not copied.
  EXPECT_EQ(items[1].Src, 0);
  EXPECT_EQ(items[1].Alarm_code, 11);
  EXPECT_EQ(std::string(items[1].Alarm_data), std::string(127, 'd'));
  // This item has a time but no ALARM_INFO, and ALARM_TIME alone is enough for the source to be
  // copied.
  EXPECT_EQ(items[2].Src, 3);
  EXPECT_EQ(items[2].Year, 2025);
}

TEST(GetAlarmReportParam, SourceDefaultsAndCodes) {
  std::vector<ALARM_ITEM_RECORD> items;
  // With no SRC_INFO the source counts as -1. The first item has a time and takes that value; the
  // second has none and keeps 0.
  ASSERT_EQ(GetAlarmReportParam(AlarmReply("<ALARM_ITEM><ALARM_TIME/></ALARM_ITEM><ALARM_ITEM/>").c_str(), items), 2);
  EXPECT_EQ(items[0].Src, -1);
  EXPECT_EQ(items[0].ChannelId, -1);
  EXPECT_EQ(items[1].Src, 0);
  // The first record starts at -1 even without a time.
  ASSERT_EQ(GetAlarmReportParam(AlarmReply("<ALARM_ITEM/>").c_str(), items), 1);
  EXPECT_EQ(items[0].Src, -1);
  // The report element is there but holds no item, which gives -3; without the report element the
  // result is -2.
  EXPECT_EQ(GetAlarmReportParam(AlarmReply("<SRC_INFO/>").c_str(), items), -3);
  EXPECT_EQ(GetAlarmReportParam(Reply(Header("A", "B", "0"), "<X/>").c_str(), items), -2);
  EXPECT_EQ(GetAlarmReportParam("<<", items), -1);
  // The last successful call left one record, so an empty list shows that failing calls do not
  // keep old items.
  EXPECT_TRUE(items.empty());
}

TEST(GetRaStartResponse, DefaultsAndAttributes) {
  // None of the expected defaults is 9, so a 9 left behind would show that the call did not set
  // that output.
  uint32_t port = 9, type = 9, rate = 9, bits = 9, channels = 9, connection = 9;
  const std::string full = Reply(Header("R", "C", "0"),
                                 "<RA_START_RESPONSE AudioCodec=\"MPEG4-AAC\" Samplerate=\"16000\" BitsPerSample=\"8\" "
                                 "Channels=\"2\" RTPRecvPort=\"6000\" ConnectionType=\"1\"/>");
  ASSERT_EQ(GetRaStartResponse(full.c_str(), port, type, rate, bits, channels, connection), 0);
  EXPECT_EQ(port, 6000u);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(rate, 16000u);
  EXPECT_EQ(bits, 8u);
  EXPECT_EQ(channels, 2u);
  EXPECT_EQ(connection, 1u);

  const std::string bare = Reply(Header("R", "C", "0"), "<RA_START_RESPONSE AudioCodec=\"G711\"/>");
  ASSERT_EQ(GetRaStartResponse(bare.c_str(), port, type, rate, bits, channels, connection), 0);
  // The codec name decides the type: G711 gives 0 and MPEG4-AAC gives 1. The other values checked
  // here are the defaults for absent attributes.
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(rate, 8000u);
  EXPECT_EQ(bits, 16u);
  EXPECT_EQ(channels, 1u);
  EXPECT_EQ(connection, 0u);
  EXPECT_EQ(GetRaStartResponse(Reply(Header("R", "C", "0"), "<X/>").c_str(), port, type, rate, bits, channels, connection), -2);
  EXPECT_EQ(GetRaStartResponse("x", port, type, rate, bits, channels, connection), -1);
}

TEST(GetPosParam, StartDataLengthAndFileOffset) {
  int64_t start = 0;
  uint32_t length = 9;
  // The offset is StartPos plus FileStartPos, and the last argument, 7, is ignored because
  // FileStartPos is present. 5000000000 does not fit in 32 bits, so this also shows that the sum
  // is 64 bits wide.
  const std::string both = Reply(Header("M", "1", "0"), "<POS StartPos=\"5000000000\" FileStartPos=\"100\" DataLen=\"64\"/>");
  ASSERT_EQ(GetPosParam(both.c_str(), start, length, 7), 0);
  EXPECT_EQ(start, 5000000100);
  EXPECT_EQ(length, 64u);
  const std::string noFile = Reply(Header("M", "1", "0"), "<POS StartPos=\"10\"/>");
  ASSERT_EQ(GetPosParam(noFile.c_str(), start, length, 7), 0);
  // Without FileStartPos the last argument takes its place: 10 + 7 = 17. The absent DataLen sets
  // the length to 0 instead of leaving the earlier 64.
  EXPECT_EQ(start, 17);
  EXPECT_EQ(length, 0u);
  const std::string noStart = Reply(Header("M", "1", "0"), "<POS/>");
  ASSERT_EQ(GetPosParam(noStart.c_str(), start, length, 0), 0);
  EXPECT_EQ(start, -1);
  // StartPos is the largest int64_t, so adding 9 would overflow a signed sum. Only the result code
  // is checked, not the wrapped offset.
  const std::string huge = Reply(Header("M", "1", "0"), "<POS StartPos=\"9223372036854775807\" FileStartPos=\"9\"/>");
  EXPECT_EQ(GetPosParam(huge.c_str(), start, length, 0), 0);  // no overflow trap
  EXPECT_EQ(GetPosParam(Reply(Header("M", "1", "0"), "<X/>").c_str(), start, length, 0), -2);
  EXPECT_EQ(GetPosParam("", start, length, 0), -1);
}

TEST(GetNVRIPCStatus, StatusFromTheHeader) {
  struct Case {
    const char* name;
    std::string text;
    int32_t result;
    const char* status;
  };
  const std::string hb = Header("VNL_HEARTBEAT_MESSAGE", "CMD_HEARTBEAT", "0");
  // A non-empty streamstat wins over Ipcs_stat even though it stands later in the tag; an empty
  // one falls back to Ipcs_stat, and having neither gives -3. A broken body does not hide the
  // status, since only the header is needed.
  const std::vector<Case> cases = {
      {"streamstat first", Reply(hb + " Ipcs_stat=\"1100\" streamstat=\"0011\"", "<X/>"), 0, "0011"},
      {"empty streamstat", Reply(hb + " Ipcs_stat=\"1100\" streamstat=\"\"", "<X/>"), 0, "1100"},
      {"no status", Reply(hb, "<X/>"), -3, ""},
      {"broken body", Reply(hb + " Ipcs_stat=\"10\"", "<a><b>"), 0, "10"},
      {"no header", std::string(kDecl) + "<XML_VARNEL><X/></XML_VARNEL>", -2, ""},
      {"no root", "<MESSAGE_HEADER Ipcs_stat=\"1\"/>", -1, ""},
      {"not XML without body", "<XML_VARNEL><MESSAGE_HEADER Ipcs_stat=\"1 </XML_VARNEL>", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old value must be gone after every row, so a failing call has to empty the status too.
    std::string status = "old";
    EXPECT_EQ(GetNVRIPCStatus(c.text.c_str(), status), c.result);
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
