/*
 * Parses and builds the session packets. mvSockParse checks length and ranges for the packet's
 * kind before it reads the fields, then converts them to host order in one flat struct; the
 * builders write the same layouts in reverse. Wire structs consist of byte-sized fields, so they
 * can be laid over a buffer at any alignment.
 */
#include "p2p/transport/mv_socket_packets.h"

#include <cstring>

MVSockParse mvSockParse(const uint8_t* p, uint32_t len, MV_SOCK_PACKET* out) {
  // Cleared before any check, so a rejected packet leaves no stale fields from an earlier one.
  std::memset(out, 0, sizeof(*out));
  if (p == nullptr || len < sizeof(MV_SOCK_PKT_HEAD)) return MVSockParse::kShort;
  out->action = p[1];
  out->flags = p[2];
  out->prio = p[3];
  switch (out->action) {
    case MV_SOCK_ACT_INIT_QUERY:
    case MV_SOCK_ACT_INIT_REPLY: {
      if (len < sizeof(MV_SOCK_PKT_INIT)) return MVSockParse::kShort;
      const auto* init = reinterpret_cast<const MV_SOCK_PKT_INIT*>(p);
      out->peerCookie = mvGetBE32(init->peerCookie);
      out->ownCookie = mvGetBE32(init->ownCookie);
      // Copies at most 127 bytes and terminates the name itself, since the sender's field may lack
      // a zero.
      std::memcpy(out->szName, init->szName, MV_SOCK_NAME_MAX - 1);
      out->szName[MV_SOCK_NAME_MAX - 1] = 0;
      return MVSockParse::kOk;
    }
    case MV_SOCK_ACT_DATA: {
      if (len < sizeof(MV_SOCK_PKT_DATA)) return MVSockParse::kShort;
      if (out->prio >= 4) return MVSockParse::kPrio;
      // The header alone (24 bytes) is refused; 25 to 1304 bytes pass, a payload of 1 to 1280.
      if (len == sizeof(MV_SOCK_PKT_DATA) || len > MV_SOCK_DATA_MAX) return MVSockParse::kPayload;
      const auto* data = reinterpret_cast<const MV_SOCK_PKT_DATA*>(p);
      out->peerCookie = mvGetBE32(data->peerCookie);
      out->blockNo = mvGetBE32(data->blockNo);
      out->object = mvGetBE32(data->object);
      out->method = mvGetBE16(data->method);
      out->sub = mvGetBE16(data->sub);
      out->value = mvGetBE32(data->value);
      // Points into the caller's packet, so it is valid only as long as those bytes are.
      out->payload = p + sizeof(MV_SOCK_PKT_DATA);
      out->payloadLen = len - static_cast<uint32_t>(sizeof(MV_SOCK_PKT_DATA));
      return MVSockParse::kOk;
    }
    case MV_SOCK_ACT_ACK: {
      if (len < sizeof(MV_SOCK_PKT_ACK)) return MVSockParse::kShort;
      if (out->prio >= 4) return MVSockParse::kPrio;
      if (out->flags > MV_SOCK_ACK_LOSS) return MVSockParse::kAckType;
      const auto* ack = reinterpret_cast<const MV_SOCK_PKT_ACK*>(p);
      out->peerCookie = mvGetBE32(ack->peerCookie);
      out->blockNo = mvGetBE32(ack->nextBlock);
      out->window = mvGetBE16(ack->window);
      return MVSockParse::kOk;
    }
    default:
      return MVSockParse::kAction;
  }
}

void mvSockPutInit(uint8_t* p, uint8_t action, uint32_t peerCookie, uint32_t ownCookie, const char* name) {
  std::memset(p, 0, sizeof(MV_SOCK_PKT_INIT));
  auto* init = reinterpret_cast<MV_SOCK_PKT_INIT*>(p);
  init->head.bAction = action;
  mvPutBE32(init->peerCookie, peerCookie);
  mvPutBE32(init->ownCookie, ownCookie);
  if (name != nullptr) {
    // A longer name is cut to 127 bytes; the memset above supplies the terminator and zeroes the
    // rest of the field.
    const size_t n = strnlen(name, MV_SOCK_NAME_MAX - 1);
    std::memcpy(init->szName, name, n);
  }
}

// Writes only the 24 header bytes; the payload behind them is left to the caller.
void mvSockPutData(uint8_t* p, uint8_t flags, uint8_t prio, uint32_t peerCookie, uint32_t blockNo, uint32_t object,
                   uint16_t method, uint16_t sub, uint32_t value) {
  auto* data = reinterpret_cast<MV_SOCK_PKT_DATA*>(p);
  data->head = MV_SOCK_PKT_HEAD{0, MV_SOCK_ACT_DATA, flags, prio};
  mvPutBE32(data->peerCookie, peerCookie);
  mvPutBE32(data->blockNo, blockNo);
  mvPutBE32(data->object, object);
  mvPutBE16(data->method, method);
  mvPutBE16(data->sub, sub);
  mvPutBE32(data->value, value);
}

void mvSockPutAck(uint8_t* p, uint8_t type, uint8_t prio, uint32_t peerCookie, uint32_t nextBlock, uint16_t window) {
  auto* ack = reinterpret_cast<MV_SOCK_PKT_ACK*>(p);
  ack->head = MV_SOCK_PKT_HEAD{0, MV_SOCK_ACT_ACK, type, prio};
  mvPutBE32(ack->peerCookie, peerCookie);
  mvPutBE32(ack->nextBlock, nextBlock);
  mvPutBE16(ack->window, window);
  // Cleared explicitly, as this builder does not zero the buffer first and old bytes would go out.
  ack->zero[0] = ack->zero[1] = 0;
}
