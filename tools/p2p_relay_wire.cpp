#include "tools/p2p_relay_wire.h"

#include <charconv>
#include <cstring>

namespace brisca {

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// A whole decimal number below 2^32 at the start of text, ended by end; the rest after it.
bool Number(std::string_view text, char end, uint32_t* out, std::string_view* rest) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [at, ec] = std::from_chars(first, last, *out);
  if (ec != std::errc() || at == first) return false;
  if (end != '\0' && (at == last || *at != end)) return false;
  *rest = std::string_view(at, static_cast<size_t>(last - at));
  return true;
}

}  // namespace

bool RelayNextFrame(std::string_view bytes, RelayFrame* frame, size_t* used) {
  if (bytes.size() < kRelayFrameHead) return false;
  const auto* h = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t len = Be16(h);
  if (bytes.size() < kRelayFrameHead + len) return false;
  frame->type = h[2];
  frame->addr = MV_ADDR{};
  std::memcpy(frame->addr.ip, h + 4, 16);
  frame->addr.port = Be16(h + 20);
  frame->addr.port2 = Be16(h + 22);
  frame->payload = bytes.substr(kRelayFrameHead, len);
  *used = kRelayFrameHead + len;
  return true;
}

void RelayAppendFrame(std::string& out, uint8_t type, const MV_ADDR& addr, const uint8_t* payload, uint16_t len) {
  uint8_t h[kRelayFrameHead] = {};
  PutBe16(h, len);
  h[2] = type;
  std::memcpy(h + 4, addr.ip, 16);
  PutBe16(h + 20, addr.port);
  PutBe16(h + 22, addr.port2);
  out.append(reinterpret_cast<const char*>(h), sizeof h);
  if (len != 0) out.append(reinterpret_cast<const char*>(payload), len);
}

bool RelayCookie(std::string_view head, uint32_t* id, uint32_t* secret) {
  constexpr std::string_view kKey = "mvRelay-Cookie:";
  const size_t at = head.find(kKey);
  if (at == std::string_view::npos) return false;
  std::string_view rest = head.substr(at + kKey.size());
  rest = rest.substr(0, rest.find("\r\n"));
  std::string_view tail;
  return Number(rest, '/', id, &rest) && Number(rest.substr(1), '\0', secret, &tail) && tail.empty();
}

}  // namespace brisca
