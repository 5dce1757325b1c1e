// The device side of the vendor protocol that every fake device shares: how it cuts the bytes
// it receives into packets, and what a scripted device answers each request with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brisca::test {

// The value of attribute name="..." in a message text; empty when absent.
std::string VnlAttr(std::string_view body, std::string_view name);

struct VnlAnswerScript {
  bool answerLogin = true;
  std::string loginFlag = "0";
  int loginReplies = 1;  // how many times the login answer is sent
  std::string sessionId = "SESS-9";
  bool answerStart = true;
  std::string startFlag = "0";
  std::string startBody;  // empty: the stock reply of stream 77 with G.711 audio
  bool answerStop = true;
  bool answerHeartbeat = true;
  std::string heartbeatStatus;  // Ipcs_stat of the heartbeat reply; empty: none
  std::string ptzFlag = "0";
  std::string ptzBody;  // body of the PTZ reply; empty: <MESSAGE_BODY/>
  std::string raStartFlag = "0";
  std::string raStartBody = "<RA_START_RESPONSE AudioCodec=\"G711\" Samplerate=\"8000\" BitsPerSample=\"16\" "
                            "Channels=\"1\" RTPRecvPort=\"0\" ConnectionType=\"1\"/>";
  std::string raStopFlag = "0";
};

// The whole messages that answer one request body, in order; none when the device stays silent.
std::vector<std::string> VnlAnswers(const VnlAnswerScript& script, const std::string& body);

// Cuts a byte stream into link packets: bytes before a magic and packets with a negative length
// are dropped, as a device resynchronises.
class VnlPacketSplitter {
 public:
  void Append(std::string_view bytes) { inbox_.append(bytes); }
  // The next whole packet's body; false while none is complete.
  bool Next(std::string* body);
  void Clear() { inbox_.clear(); }
  size_t Pending() const { return inbox_.size(); }

 private:
  std::string inbox_;
};

// One media frame of a device's live source: kind 2 audio, else video (non-zero: key frame).
struct VnlSourceFrame {
  uint8_t kind = 0;
  uint32_t timestamp = 0;  // milliseconds
  std::string data;
};
// The frames of the next frame interval (40 ms).
using VnlSource = std::function<std::vector<VnlSourceFrame>()>;

// A synthetic source: video "h264" or "h265" (one access unit per interval, a key frame every
// 25, each with its parameter sets) and audio "g711" (320 bytes of 8 kHz u-law) or "none".
VnlSource SyntheticVnlSource(const std::string& video, const std::string& audio);

}  // namespace brisca::test
