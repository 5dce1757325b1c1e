/*
 * Plays the device side of a message protocol for tests: it splits incoming bytes into packets,
 * answers commands as a script says and makes up media frames. VnlPacketSplitter::Next takes
 * bodies out of inbox_ one at a time, VnlAnswers reads a body's type and code with VnlAttr and
 * builds the replies, and SyntheticVnlSource supplies frames independently of both.
 */
#include "tests/support/vnl_device_protocol.h"

#include <cstdint>

#include "tests/support/fake_vendor_device.h"

namespace brisca::test {
namespace {

constexpr std::string_view kLinkMagic("\x58\x91\x58\x51", 4);

// The cast to uint8_t stops sign extension of bytes from 0x80 up. Bytes 05 01 00 00 give 0x105,
// which is 261.
uint32_t ReadLe32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace

std::string VnlAttr(std::string_view body, std::string_view name) {
  // For a body starting Msg_code="PTZ_CMD" the key is 10 characters long, the closing quote is at
  // 17, and the 7 characters between are returned.
  const std::string key = std::string(name) + "=\"";
  const size_t at = body.find(key);
  if (at == std::string_view::npos) return {};
  const size_t end = body.find('"', at + key.size());
  return end == std::string_view::npos ? std::string() : std::string(body.substr(at + key.size(), end - at - key.size()));
}

std::vector<std::string> VnlAnswers(const VnlAnswerScript& s, const std::string& body) {
  const std::string type = VnlAttr(body, "Msg_type");
  const std::string code = VnlAttr(body, "Msg_code");
  std::vector<std::string> out;
  if (code == "CMD_USER_AUTH" && s.answerLogin) {
    for (int i = 0; i < s.loginReplies; ++i)
      out.push_back(VnlMessage(type, code, s.loginFlag, "<USER_AUTH_RESPONSE Sessionid=\"" + s.sessionId + "\"/>"));
  } else if (code == "CMD_STREAM_START" && s.answerStart) {
    out.push_back(VnlMessage(type, code, s.startFlag, s.startBody.empty() ? VnlStartReplyBody(77, true) : s.startBody));
  } else if (code == "CMD_STREAM_STOP" && s.answerStop) {
    out.push_back(VnlMessage(type, code, "0", ""));
  } else if (code == "CMD_HEARTBEAT" && s.answerHeartbeat) {
    std::string reply = VnlMessage(type, code, "0", "");
    // Adds the attribute just before the first tag end; the message must contain "/>", as insert
    // throws on npos.
    if (!s.heartbeatStatus.empty()) reply.insert(reply.find("/>"), "Ipcs_stat=\"" + s.heartbeatStatus + "\"\n");
    out.push_back(std::move(reply));
  } else if (code == "PTZ_CMD") {
    out.push_back(VnlMessage(type, code, s.ptzFlag, s.ptzBody));
  } else if (code == "CMD_RA_START") {
    out.push_back(VnlMessage(type, code, s.raStartFlag, s.raStartBody));
  } else if (code == "CMD_RA_STOP") {
    out.push_back(VnlMessage(type, code, s.raStopFlag, ""));
  }
  return out;
}

bool VnlPacketSplitter::Next(std::string* body) {
  for (;;) {
    const size_t magic = inbox_.find(kLinkMagic);
    if (magic == std::string::npos) {
      // Keep what may be the start of a magic.
      if (inbox_.size() > 3) inbox_.erase(0, inbox_.size() - 3);
      return false;
    }
    if (magic > 0) inbox_.erase(0, magic);
    if (inbox_.size() < 8) return false;
    const auto length = static_cast<int32_t>(ReadLe32(inbox_.data() + 4));
    if (length < 0) {
      // A negative length cannot belong to a packet, so only the magic is removed and the search
      // goes on behind it.
      inbox_.erase(0, 4);
      continue;
    }
    // With length 5 and 11 bytes held, only 3 of the body are there, so the packet stays in inbox_
    // for a later call; at 13 bytes it is taken whole.
    if (inbox_.size() - 8 < static_cast<size_t>(length)) return false;
    *body = inbox_.substr(8, static_cast<size_t>(length));
    inbox_.erase(0, 8 + static_cast<size_t>(length));
    return true;
  }
}

VnlSource SyntheticVnlSource(const std::string& video, const std::string& audio) {
  const bool h265 = video == "h265";
  const bool g711 = audio == "g711";
  // The counter lives in the returned lambda, so a new source starts with a key frame, and every
  // 25th frame after it is one too.
  return [h265, g711, n = uint32_t{0}]() mutable {
    const std::string sc("\0\0\0\1", 4);
    const bool key = n % 25 == 0;
    std::string au;
    if (key) {
      // Parameter sets, then the key picture's slice.
      au = h265 ? sc + std::string("\x40\x01\x0c", 3) + sc + std::string("\x42\x01\x01", 3) + sc +
                      std::string("\x44\x01\xc0", 3) + sc + std::string("\x26\x01\xaf", 3)
                : sc + std::string("\x67\x42\x00\x1e", 4) + sc + std::string("\x68\xce\x3c\x80", 4) + sc +
                      std::string("\x65\x88", 2);
      // The filler has no zero bytes, so it cannot form a start code inside the slice.
      au += std::string(6000, '\x5a');
    } else {
      au = (h265 ? sc + std::string("\x02\x01\xd0", 3) : sc + std::string("\x41\x9a", 2)) + std::string(1500, '\x5a');
    }
    std::vector<VnlSourceFrame> out;
    out.push_back({static_cast<uint8_t>(key ? 1 : 0), n * 40, std::move(au)});
    if (g711) out.push_back({2, n * 40, std::string(320, '\xff')});  // u-law silence
    ++n;
    return out;
  };
}

}  // namespace brisca::test
