// Wire layouts of the session packets (multi-byte fields big-endian) and their
// parser. Every session packet begins with {0, action, flags, priority}.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint8_t MV_SOCK_ACT_INIT_QUERY = 1;
constexpr uint8_t MV_SOCK_ACT_INIT_REPLY = 2;
constexpr uint8_t MV_SOCK_ACT_DATA = 5;
constexpr uint8_t MV_SOCK_ACT_ACK = 6;

// Data block flags.
constexpr uint8_t MV_SOCK_BLK_ACK = 0x01;     // acknowledgement wanted
constexpr uint8_t MV_SOCK_BLK_END = 0x02;     // last block of a message
constexpr uint8_t MV_SOCK_BLK_STREAM = 0x04;  // stream block
constexpr uint8_t MV_SOCK_BLK_FLAG0 = 0x08;   // Send flag bit 0, carried
constexpr uint8_t MV_SOCK_BLK_FLAG3 = 0x10;   // Send flag bit 3, carried

constexpr uint8_t MV_SOCK_ACK_RECEIVE = 0;
constexpr uint8_t MV_SOCK_ACK_LOSS = 1;

constexpr uint32_t MV_SOCK_PKT_ROOM = 64;       // free room in front of every packet
constexpr uint32_t MV_SOCK_BLOCK_DATA = 1280;   // payload of one data block
constexpr uint32_t MV_SOCK_NAME_MAX = 128;      // own name field, terminator included

struct MV_SOCK_PKT_HEAD {
  uint8_t bZero;
  uint8_t bAction;
  uint8_t bFlags;
  uint8_t bPrio;
};
static_assert(sizeof(MV_SOCK_PKT_HEAD) == 4);
static_assert(offsetof(MV_SOCK_PKT_HEAD, bAction) == 1);
static_assert(offsetof(MV_SOCK_PKT_HEAD, bFlags) == 2);
static_assert(offsetof(MV_SOCK_PKT_HEAD, bPrio) == 3);

// InitQuery (1) and InitReply (2).
struct MV_SOCK_PKT_INIT {
  MV_SOCK_PKT_HEAD head;
  uint8_t peerCookie[4];  // the receiver's cookie as the sender knows it
  uint8_t ownCookie[4];
  char szName[MV_SOCK_NAME_MAX];
};
static_assert(sizeof(MV_SOCK_PKT_INIT) == 140);
static_assert(offsetof(MV_SOCK_PKT_INIT, peerCookie) == 4);
static_assert(offsetof(MV_SOCK_PKT_INIT, ownCookie) == 8);
static_assert(offsetof(MV_SOCK_PKT_INIT, szName) == 12);

// Data (5): this header, then 1 to 1280 bytes of payload.
struct MV_SOCK_PKT_DATA {
  MV_SOCK_PKT_HEAD head;
  uint8_t peerCookie[4];
  uint8_t blockNo[4];
  uint8_t object[4];
  uint8_t method[2];
  uint8_t sub[2];
  uint8_t value[4];
};
static_assert(sizeof(MV_SOCK_PKT_DATA) == 24);
static_assert(offsetof(MV_SOCK_PKT_DATA, peerCookie) == 4);
static_assert(offsetof(MV_SOCK_PKT_DATA, blockNo) == 8);
static_assert(offsetof(MV_SOCK_PKT_DATA, object) == 12);
static_assert(offsetof(MV_SOCK_PKT_DATA, method) == 16);
static_assert(offsetof(MV_SOCK_PKT_DATA, sub) == 18);
static_assert(offsetof(MV_SOCK_PKT_DATA, value) == 20);

// Ack (6).
struct MV_SOCK_PKT_ACK {
  MV_SOCK_PKT_HEAD head;  // bFlags is the ack type
  uint8_t peerCookie[4];
  uint8_t nextBlock[4];  // receive base + in-order count
  uint8_t window[2];     // free room for ACK_Receive, 0 for ACK_Loss
  uint8_t zero[2];
};
static_assert(sizeof(MV_SOCK_PKT_ACK) == 16);
static_assert(offsetof(MV_SOCK_PKT_ACK, peerCookie) == 4);
static_assert(offsetof(MV_SOCK_PKT_ACK, nextBlock) == 8);
static_assert(offsetof(MV_SOCK_PKT_ACK, window) == 12);
static_assert(offsetof(MV_SOCK_PKT_ACK, zero) == 14);

constexpr uint32_t MV_SOCK_DATA_MAX = sizeof(MV_SOCK_PKT_DATA) + MV_SOCK_BLOCK_DATA;  // 1304

// A parsed session packet. Fields a kind does not carry stay 0.
struct MV_SOCK_PACKET {
  uint32_t action;
  uint32_t flags;  // data flags, or the ack type
  uint32_t prio;
  uint32_t peerCookie;
  uint32_t ownCookie;              // init
  char szName[MV_SOCK_NAME_MAX];   // init, always terminated
  uint32_t blockNo;                // data; ack: next expected block
  uint32_t object;
  uint16_t method;
  uint16_t sub;
  uint32_t value;
  uint32_t window;                 // ack
  const uint8_t* payload;          // data
  uint32_t payloadLen;
};

enum class MVSockParse : uint32_t {
  kOk = 0,
  kShort,      // shorter than its kind's header (or than 4 bytes)
  kAction,     // not 1, 2, 5 or 6
  kPrio,       // data or ack priority of 4 or more
  kPayload,    // data payload empty or longer than one block
  kAckType,    // ack type other than 0 or 1
};

// Checks every length and field range of one packet of len bytes.
MVSockParse mvSockParse(const uint8_t* p, uint32_t len, MV_SOCK_PACKET* out);

// Builders; each writes its kind's full header at p.
void mvSockPutInit(uint8_t* p, uint8_t action, uint32_t peerCookie, uint32_t ownCookie, const char* name);
void mvSockPutData(uint8_t* p, uint8_t flags, uint8_t prio, uint32_t peerCookie, uint32_t blockNo, uint32_t object,
                   uint16_t method, uint16_t sub, uint32_t value);
void mvSockPutAck(uint8_t* p, uint8_t type, uint8_t prio, uint32_t peerCookie, uint32_t nextBlock, uint16_t window);

inline uint32_t mvGetBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint16_t mvGetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void mvPutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void mvPutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
