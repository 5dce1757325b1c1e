// The records the monitor hands to the peer and data classes through object
// requests, and the request numbers it uses.
#pragma once
#include <cstddef>
#include <cstdint>

#include "p2p/transport/mv_addr.h"

#if __has_include("p2p/session/mv_peer_proto.h")
#include "p2p/session/mv_peer_proto.h"
#else
constexpr uint32_t MV_METH_EXT_SYNC = 0;
constexpr uint32_t MV_METH_EXT_ERROR = 1;
constexpr uint32_t MV_METH_PEER_LOGIN = 32;
constexpr uint32_t MV_METH_PEER_LOGOUT = 33;
constexpr uint32_t MV_METH_PEER_CALL = 35;
constexpr uint32_t MV_METH_PEER_MESSAGE = 36;
constexpr uint32_t MV_METH_PEER_SETADDR = 37;
constexpr uint32_t MV_METH_PEER_GETINFO = 38;
constexpr uint32_t MV_METH_PEER_CHECK = 41;

struct MV_PEER_LOGIN_INFO {
  char User[128];
  char Pass[128];
  char Param[256];
};
static_assert(sizeof(MV_PEER_LOGIN_INFO) == 512);
static_assert(offsetof(MV_PEER_LOGIN_INFO, Pass) == 128);
static_assert(offsetof(MV_PEER_LOGIN_INFO, Param) == 256);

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

struct MV_PEER_ADDR_INFO {
  MV_ADDR Addr;
  char Proxy[128];
};
static_assert(sizeof(MV_PEER_ADDR_INFO) == 148);
static_assert(offsetof(MV_PEER_ADDR_INFO, Proxy) == 20);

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
#endif

// Priorities of a session; in mvEvent and in reads MONITOR_PRIO_ANY or more
// means any priority.
constexpr uint32_t MONITOR_PRIOS = 4;
constexpr uint32_t MONITOR_PRIO_ANY = 4;

// Data-object requests.
constexpr uint32_t MV_METH_DATA_WRITE = 40;
constexpr uint32_t MV_METH_DATA_READ = 41;
constexpr uint32_t MV_METH_DATA_REMAIN = 42;

// Block of a data write (in: the bytes; out: accepted, room) or read (in: the
// buffer and priority 4 = any; out: bytes, priority, room).
struct MONITOR_DATA_IO {
  void* pData;
  uint32_t uSize;
  uint32_t uPrio;
  uint32_t uResult;
};
static_assert(offsetof(MONITOR_DATA_IO, uSize) == 8);
static_assert(offsetof(MONITOR_DATA_IO, uPrio) == 12);
static_assert(offsetof(MONITOR_DATA_IO, uResult) == 16);
static_assert(sizeof(MONITOR_DATA_IO) == 24);

// Block of a room query: side 1 room to write, 0 data to read.
struct MONITOR_DATA_REMAIN {
  uint32_t uSide;
  uint32_t uPrio;
  uint32_t uResult;
};
static_assert(offsetof(MONITOR_DATA_REMAIN, uPrio) == 4);
static_assert(offsetof(MONITOR_DATA_REMAIN, uResult) == 8);
static_assert(sizeof(MONITOR_DATA_REMAIN) == 12);

// Call parameter that marks a peer-info request.
constexpr uint32_t MONITOR_INFO_PARAM = 0xFFFF0000u;
// Name of the server peer object.
inline constexpr const char* MONITOR_SERVER_OBJECT = "mvMonitorSvr";
