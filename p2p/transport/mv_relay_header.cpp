/*
 * Packs and unpacks the relay header and sorts arriving datagrams by their action byte.
 * mvDatagramClassify starts with Drop and the source address, replaces the sender through
 * mvRelayHeaderRead when the packet is wrapped, and sets another kind only once the length checks
 * pass. Sender, offset and relayed may already be filled in for a dropped datagram, so kind must
 * be looked at first.
 */
#include "p2p/transport/mv_relay_header.h"

#include <cstring>

void mvRelayHeaderWrite(uint8_t* out, const MV_ADDR* sender) {
  MV_RELAY_HEADER h{};
  h.action = MV_ACT_RELAY;
  std::memcpy(h.ip, sender->ip, sizeof(h.ip));
  h.port[0] = static_cast<uint8_t>(sender->port >> 8);
  h.port[1] = static_cast<uint8_t>(sender->port);
  h.port2[0] = static_cast<uint8_t>(sender->port2 >> 8);
  h.port2[1] = static_cast<uint8_t>(sender->port2);
  std::memcpy(out, &h, sizeof(h));
}

void mvRelayHeaderRead(const uint8_t* in, MV_ADDR* sender) {
  MV_RELAY_HEADER h;
  std::memcpy(&h, in, sizeof(h));
  std::memcpy(sender->ip, h.ip, sizeof(h.ip));
  sender->port = static_cast<uint16_t>((h.port[0] << 8) | h.port[1]);
  sender->port2 = static_cast<uint16_t>((h.port2[0] << 8) | h.port2[1]);
}

MV_DATAGRAM_INFO mvDatagramClassify(const uint8_t* data, uint32_t len, const MV_ADDR* from) {
  MV_DATAGRAM_INFO info{};
  info.kind = MvDatagramKind::Drop;
  if (from != nullptr) info.sender = *from;
  if (data == nullptr || len < MV_PACKET_MIN) return info;
  uint8_t action = data[1];
  if (action >= MV_ACT_DRIVER_FIRST) {
    info.kind = MvDatagramKind::Driver;
    info.length = len;
    return info;
  }
  // Must come before the control test, since 64 is also the first control action. A 30-byte relay
  // datagram with inner action 3 ends as Session, offset 24, length 6.
  if (action == MV_ACT_RELAY) {
    if (len < MV_RELAY_HEADER_SIZE + MV_PACKET_MIN) return info;
    mvRelayHeaderRead(data, &info.sender);
    info.relayed = 1;
    info.offset = MV_RELAY_HEADER_SIZE;
    action = data[MV_RELAY_HEADER_SIZE + 1];
    if (action >= MV_ACT_DRIVER_FIRST || action == MV_ACT_RELAY) return info;
  }
  info.length = len - info.offset;
  if (action >= MV_ACT_CONTROL_FIRST) {
    if (info.length < MV_CONTROL_RECORD_SIZE) return info;
    info.kind = MvDatagramKind::Control;
    return info;
  }
  info.kind = MvDatagramKind::Session;
  return info;
}
