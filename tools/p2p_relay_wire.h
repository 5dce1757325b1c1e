// The relay's wire: the tunnel frames both framings carry, and the cookie that joins an HTTP
// POST leg to its GET leg.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "p2p/transport/mv_addr.h"

namespace brisca {

// 2-byte big-endian payload length, type, 0, 16 address bytes, 2-byte port, 2-byte second
// value, then the payload.
constexpr size_t kRelayFrameHead = 24;

struct RelayFrame {
  uint8_t type = 0;
  MV_ADDR addr{};
  std::string_view payload;  // within the bytes given
};

// The frame at the start of bytes; false while it is not whole. *used: its length.
bool RelayNextFrame(std::string_view bytes, RelayFrame* frame, size_t* used);
// Appends one frame to out (payload of at most 65535 bytes).
void RelayAppendFrame(std::string& out, uint8_t type, const MV_ADDR& addr, const uint8_t* payload, uint16_t len);
// The "mvRelay-Cookie:<id>/<secret>" line of a request head, both whole decimal numbers below
// 2^32; false without one.
bool RelayCookie(std::string_view head, uint32_t* id, uint32_t* secret);

}  // namespace brisca
