// The peer protocol's codes, the application records of the peer class and a
// small writer for big-endian payloads with wire strings.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "p2p/transport/mv_addr.h"
#include "p2p/transport/mv_wirestr.h"

// SockNewAdd returns this on failure, and CMVNode::SockEvent turns it into 0.
constexpr uint32_t MV_PEER_NO_SOCKET = 65535;
constexpr uint32_t MV_PEER_NO_SERVER = 65535;
constexpr uint32_t MV_PEER_USER_MAX = 0x10000;
constexpr uint32_t MV_PEER_EXPIRE_MIN = 30;
constexpr uint16_t MV_PEER_ACTIVE_TIMEOUT = 90;
constexpr uint32_t MV_PEER_RECV_SIZE = 16384;
constexpr uint32_t MV_PEER_NEW_MIN = 32;
constexpr uint32_t MV_PEER_NEW_EXPIRE = 6;

// Object flags the peer class reads.
constexpr uint32_t MV_PEER_FLAG_SELF = 0x1;
constexpr uint32_t MV_PEER_FLAG_SERVER = 0x2;
constexpr uint32_t MV_PEER_FLAG_ADDR = 0x4;
constexpr uint32_t MV_PEER_FLAG_DIGEST = 0x8;
constexpr uint32_t MV_PEER_FLAG_SYNC_NOTICE = 0x10000;

// Record states.
constexpr uint32_t MV_PEER_FREE = 0;
constexpr uint32_t MV_PEER_CREATED = 1;
constexpr uint32_t MV_PEER_REACHABLE = 2;
constexpr uint32_t MV_PEER_ONLINE = 3;

// Work flags of a record.
constexpr uint32_t MV_PEER_WORK_SYNC = 1;
constexpr uint32_t MV_PEER_WORK_STATUS = 4;
constexpr uint32_t MV_PEER_WORK_ATTACH_SYNC = 16;
constexpr uint32_t MV_PEER_WORK_ATTACH_UNSYNC = 32;
constexpr uint32_t MV_PEER_WORK_UPDATES = 64;

// Dispatch flags on a peer object.
constexpr uint32_t MV_PEER_DISP_STATUS = 1;
constexpr uint32_t MV_PEER_DISP_SYNC = 2;
constexpr uint32_t MV_PEER_DISP_LOGIN = 4;
constexpr uint32_t MV_PEER_DISP_STATUS_ALL = 8;

// Peer messages (uMethod on the session socket).
constexpr uint16_t MV_PEER_METH_ACTIVE = 0;
constexpr uint16_t MV_PEER_METH_SYNC_REPORT = 1;
constexpr uint16_t MV_PEER_METH_SYNC_UPDATE = 2;
constexpr uint16_t MV_PEER_METH_LOGIN_REQUEST = 3;
constexpr uint16_t MV_PEER_METH_LOGIN_REPLY = 4;
constexpr uint16_t MV_PEER_METH_LOGOUT = 5;
// Code 6 is missing from this run because MV_PEER_UNIT_LOGOUT holds it, so a new message must not
// take it.
constexpr uint16_t MV_PEER_METH_STATUS_REQUEST = 7;
constexpr uint16_t MV_PEER_METH_STATUS_REPLY = 8;
constexpr uint16_t MV_PEER_METH_CALL_REQUEST = 9;
constexpr uint16_t MV_PEER_METH_CALL_REPLY = 10;
constexpr uint16_t MV_PEER_METH_MESSAGE = 11;
constexpr uint16_t MV_PEER_METH_UNKNOWN_OBJECT = 12;
constexpr uint16_t MV_PEER_METH_NOAUTH = 13;
// The unit that carries a logout answer to the application's request 33.
constexpr uint16_t MV_PEER_UNIT_LOGOUT = 6;

// usSub bits.
constexpr uint16_t MV_PEER_SUB_ERROR = 1;
constexpr uint16_t MV_PEER_SUB_TEXT = 2;

// Application requests and extension requests.
constexpr uint32_t MV_METH_EXT_SYNC = 0;
constexpr uint32_t MV_METH_EXT_ERROR = 1;
constexpr uint32_t MV_METH_PEER_LOGIN = 32;
constexpr uint32_t MV_METH_PEER_LOGOUT = 33;
constexpr uint32_t MV_METH_PEER_STATUSQUERY = 34;
constexpr uint32_t MV_METH_PEER_CALL = 35;
constexpr uint32_t MV_METH_PEER_MESSAGE = 36;
constexpr uint32_t MV_METH_PEER_SETADDR = 37;
constexpr uint32_t MV_METH_PEER_GETINFO = 38;
constexpr uint32_t MV_METH_PEER_DIGEST = 39;
constexpr uint32_t MV_METH_PEER_DIGESTCHECK = 40;
constexpr uint32_t MV_METH_PEER_CHECK = 41;
constexpr uint32_t MV_METH_PEER_NODEMODE = 256;

// Notify codes the class raises on its own objects.
constexpr uint32_t MV_PEER_NOTIFY_SYNCED = 257;
constexpr uint32_t MV_PEER_NOTIFY_DROP = 258;
constexpr uint32_t MV_PEER_NOTIFY_SERVER_DROP = 259;
constexpr uint32_t MV_PEER_NOTIFY_SERVER_CLOSED = 260;

// Waiter kinds (value a).
constexpr uint32_t MV_PEER_WAIT_LOGIN = 0;
constexpr uint32_t MV_PEER_WAIT_STATUS = 1;
constexpr uint32_t MV_PEER_WAIT_CALL = 2;

// Result codes.
constexpr uint32_t MV_PEER_ERR_FAILED = 1;
constexpr uint32_t MV_PEER_ERR_ARG = 2;
constexpr uint32_t MV_PEER_ERR_METHOD = 4;
constexpr uint32_t MV_PEER_ERR_NOT_SERVER = 5;
constexpr uint32_t MV_PEER_ERR_UNAVAILABLE = 6;
// The server application answers a status query with this when it has no entry for the user.
constexpr uint32_t MV_PEER_ERR_NOT_LOGGED = 10;
constexpr uint32_t MV_PEER_ERR_LOST = 11;
constexpr uint32_t MV_PEER_ERR_TIMEOUT = 12;
// The server application gives this same code for an unknown user and for a wrong password.
constexpr uint32_t MV_PEER_ERR_CHECK = 13;
constexpr uint32_t MV_PEER_ERR_BUSY = 14;
constexpr uint32_t MV_PEER_ERR_ADDR_USED = 17;
constexpr uint32_t MV_PEER_ERR_MISMATCH = 21;

// The application records are plain memory blocks with fixed text fields. The asserts pin their
// size and offsets, so a field that is moved or resized stops the build.
struct MV_PEER_LOGIN_INFO {
  char User[128];
  char Pass[128];
  char Param[256];
};
static_assert(sizeof(MV_PEER_LOGIN_INFO) == 512);
static_assert(offsetof(MV_PEER_LOGIN_INFO, Pass) == 128);
static_assert(offsetof(MV_PEER_LOGIN_INFO, Param) == 256);

// Two words and two texts: 4 + 4 + 128 + 256 = 392 bytes.
struct MV_PEER_LOGIN_REPLY {
  uint32_t Expire;
  uint32_t Type;
  char Sess[128];
  char Param[256];
};
static_assert(sizeof(MV_PEER_LOGIN_REPLY) == 392);
static_assert(offsetof(MV_PEER_LOGIN_REPLY, Type) == 4);
static_assert(offsetof(MV_PEER_LOGIN_REPLY, Sess) == 8);
static_assert(offsetof(MV_PEER_LOGIN_REPLY, Param) == 136);

// The server tells this record by its exact size before it copies it: 20 for the address, then 128
// + 128 + 256 + 128, gives 660.
struct MV_PEER_LOGIN_REQUEST {
  MV_ADDR Addr;
  char User[128];
  char Pass[128];
  char Param[256];
  char Client[128];
};
static_assert(sizeof(MV_PEER_LOGIN_REQUEST) == 660);
static_assert(offsetof(MV_PEER_LOGIN_REQUEST, User) == 20);
static_assert(offsetof(MV_PEER_LOGIN_REQUEST, Pass) == 148);
static_assert(offsetof(MV_PEER_LOGIN_REQUEST, Param) == 276);
static_assert(offsetof(MV_PEER_LOGIN_REQUEST, Client) == 532);

// The server puts its stored password in Data and the text the peer sent in Value, then asks the
// node to check one against the other. The login's password field is as long as Value.
struct MV_PEER_DIGEST_INFO {
  char Data[256];
  char Value[128];
};
static_assert(sizeof(MV_PEER_DIGEST_INFO) == 384);
static_assert(offsetof(MV_PEER_DIGEST_INFO, Value) == 256);

struct MV_PEER_ADDR_INFO {
  MV_ADDR Addr;
  char Proxy[128];
};
static_assert(sizeof(MV_PEER_ADDR_INFO) == 148);
static_assert(offsetof(MV_PEER_ADDR_INFO, Proxy) == 20);

// Six addresses of 20 bytes follow two words, so PrivateRmt, the last, starts at 8 + 5 x 20 = 108.
struct MV_PEER_CONN_INFO {
  uint32_t Type;
  uint32_t Through;
  MV_ADDR Proxy, AddrLcl, AddrRmt, TunnelLcl, TunnelRmt, PrivateRmt;
};
static_assert(sizeof(MV_PEER_CONN_INFO) == 128);
static_assert(offsetof(MV_PEER_CONN_INFO, Proxy) == 8);
static_assert(offsetof(MV_PEER_CONN_INFO, PrivateRmt) == 108);

struct MV_PEER_CHECK_INFO {
  uint32_t Check;
  char Value[128];
  char Option[128];
};
static_assert(sizeof(MV_PEER_CHECK_INFO) == 260);
static_assert(offsetof(MV_PEER_CHECK_INFO, Value) == 4);
static_assert(offsetof(MV_PEER_CHECK_INFO, Option) == 132);

// Unlike MV_PEER_ADDR_INFO, the address comes after a type word, so the two records cannot be
// exchanged.
struct MV_PEER_STATUS_INFO {
  uint32_t Type;
  MV_ADDR Addr;
  char Proxy[128];
};
static_assert(sizeof(MV_PEER_STATUS_INFO) == 152);
static_assert(offsetof(MV_PEER_STATUS_INFO, Addr) == 4);
static_assert(offsetof(MV_PEER_STATUS_INFO, Proxy) == 24);

// Payload layouts.
constexpr uint32_t MV_PEER_SYNC_MAX = 320;
constexpr uint32_t MV_PEER_SYNC_NAMES = 32;
constexpr uint32_t MV_PEER_LOGIN_REQ_MAX = 640;
constexpr uint32_t MV_PEER_LOGIN_REQ_TEXTS = 32;
constexpr uint32_t MV_PEER_LOGIN_REPLY_MAX = 1536;
constexpr uint32_t MV_PEER_LOGIN_REPLY_SESS = 16;
constexpr uint32_t MV_PEER_STATUS_PROXY = 36;
constexpr uint32_t MV_PEER_STATUS_REQ_NAME = 16;

// Each byte is widened before the shift, because a first byte of 0x80 or more would not fit a
// signed int when shifted by 24. The bytes 00 00 01 02 give 258. The caller must make sure that
// four bytes are there.
inline uint32_t mvPeerGet32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
// The promoted int holds the shifted byte without overflow, so no widening is needed. The caller
// must have two bytes ready.
inline uint16_t mvPeerGet16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Builds a payload in a caller's buffer; ok turns false once anything did not fit.
class CMVPeerWriter {
 public:
  // The whole buffer is cleared first, so gaps between fields go out as zeros. The buffer stays
  // the caller's and must outlive the writer.
  CMVPeerWriter(uint8_t* buf, uint32_t cap) : m_buf(buf), m_cap(cap) { std::memset(buf, 0, cap); }
  // Writes at a fixed offset, in any order. The size only grows to the furthest byte written:
  // Put32 at 8 makes it 12, and a later Put32 at 0 leaves it at 12. A field that does not fit
  // writes nothing and turns ok false.
  void Put32(uint32_t at, uint32_t v) {
    if (at + 4 > m_cap) {
      m_ok = false;
      return;
    }
    m_buf[at] = static_cast<uint8_t>(v >> 24);
    m_buf[at + 1] = static_cast<uint8_t>(v >> 16);
    m_buf[at + 2] = static_cast<uint8_t>(v >> 8);
    m_buf[at + 3] = static_cast<uint8_t>(v);
    if (at + 4 > m_size) m_size = at + 4;
  }
  void Put16(uint32_t at, uint16_t v) {
    if (at + 2 > m_cap) {
      m_ok = false;
      return;
    }
    m_buf[at] = static_cast<uint8_t>(v >> 8);
    m_buf[at + 1] = static_cast<uint8_t>(v);
    if (at + 2 > m_size) m_size = at + 2;
  }
  // Copies bytes in the order they have in memory, so a number must already be big-endian or go
  // through Put32 or Put16.
  void Raw(uint32_t at, const void* p, uint32_t n) {
    if (at + n > m_cap) {
      m_ok = false;
      return;
    }
    std::memcpy(m_buf + at, p, n);
    if (at + n > m_size) m_size = at + n;
  }
  // Zero bytes up to at.
  void Reserve(uint32_t at) {
    // Never moves the end back. After Reserve(32) on a shorter payload the next Str starts at byte
    // 32, which gives the strings a fixed start even if the fields before them were left out.
    if (at > m_cap) m_ok = false;
    if (at > m_size && at <= m_cap) m_size = at;
  }
  // Appends at the current end, unlike the Put methods, so the fixed part must be written or
  // reserved first or its fields would land on the text. A null text is packed as an empty one.
  // After a failure nothing more is appended.
  void Str(const char* text) {
    const uint32_t n = m_ok ? mvWireStrPack(m_buf + m_size, m_cap - m_size, text != nullptr ? text : "") : 0;
    if (n == 0) m_ok = false;
    m_size += n;
  }
  // After a failure this still counts what did fit, so Ok has to be tested before the payload is
  // sent.
  uint32_t Size() const { return m_size; }
  bool Ok() const { return m_ok; }

 private:
  uint8_t* m_buf;
  uint32_t m_cap;
  // One past the furthest byte written or reserved, and the place where the next string goes.
  uint32_t m_size = 0;
  // Nothing sets this back to true, so one test after the last write covers them all.
  bool m_ok = true;
};

// Reads consecutive wire strings; each must be shorter than its limit on the wire.
class CMVPeerReader {
 public:
  // Reading starts at at, past the fixed fields. The bytes are borrowed and must stay valid while
  // the reader is used.
  CMVPeerReader(const uint8_t* p, uint32_t n, uint32_t at) : m_p(p), m_n(n), m_at(at) {}
  // Returns null when no string is left, when the bytes do not unpack or when the string is too
  // long. The position moves only on success, so a further call after a failure fails in the same
  // place.
  const char* Str(uint32_t limit) {
    // This test also keeps m_n - m_at below from wrapping around.
    if (m_at >= m_n) return nullptr;
    uint32_t used = 0;
    const char* s = mvWireStrUnpack(m_p + m_at, m_n - m_at, &used);
    // The length word at the front is read only after the unpacking has accepted the bytes. With a
    // limit of 128, a word of 127 passes and 128 is refused, which leaves room for a terminator in
    // a 128-byte field.
    if (s == nullptr || mvPeerGet32(m_p + m_at) >= limit) return nullptr;
    m_at += used;
    return s;
  }
  uint32_t At() const { return m_at; }

 private:
  const uint8_t* m_p;
  uint32_t m_n;
  uint32_t m_at;
};

// A name of the form "_PEER_:" plus an address text.
bool mvPeerIsAddrName(const char* name);
