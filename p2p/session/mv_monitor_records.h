// The records the monitor hands to the peer and data classes through object
// requests, and the request numbers it uses.
#pragma once
#include <cstddef>
#include <cstdint>

#include "p2p/session/mv_class_data.h"
#include "p2p/session/mv_peer_proto.h"
#include "p2p/transport/mv_addr.h"

// Priorities of a session; in mvEvent and in reads MONITOR_PRIO_ANY or more
// means any priority.
constexpr uint32_t MONITOR_PRIOS = 4;
constexpr uint32_t MONITOR_PRIO_ANY = 4;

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
static_assert(sizeof(MONITOR_DATA_IO) == sizeof(MV_DATA_BUF_IO));

// Block of a room query: side 1 room to write, 0 data to read.
struct MONITOR_DATA_REMAIN {
  uint32_t uSide;
  uint32_t uPrio;
  uint32_t uResult;
};
static_assert(offsetof(MONITOR_DATA_REMAIN, uPrio) == 4);
static_assert(offsetof(MONITOR_DATA_REMAIN, uResult) == 8);
static_assert(sizeof(MONITOR_DATA_REMAIN) == 12);
static_assert(sizeof(MONITOR_DATA_REMAIN) == sizeof(MV_DATA_BUF_REMAIN));

// Call parameter that marks a peer-info request.
constexpr uint32_t MONITOR_INFO_PARAM = 0xFFFF0000u;
// Name of the server peer object.
inline constexpr const char* MONITOR_SERVER_OBJECT = "mvMonitorSvr";
