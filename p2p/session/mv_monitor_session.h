// The record of one monitor session and of a closed session's peer object that
// still waits for the close answer.
#pragma once
#include <cstdint>
#include <string>

// Session states.
constexpr uint16_t MONITOR_SESS_FREE = 0;
constexpr uint16_t MONITOR_SESS_OPENING = 1;
constexpr uint16_t MONITOR_SESS_CONNECTED = 2;

// Session flags.
constexpr uint32_t MONITOR_SESS_ADDED = 0x1;   // data object added, not yet synchronised
constexpr uint32_t MONITOR_SESS_SYNCED = 0x2;
constexpr uint32_t MONITOR_SESS_WRITABLE = 0x100;  // << priority
constexpr uint32_t MONITOR_SESS_READABLE = 0x1000; // << priority
constexpr uint32_t MONITOR_SESS_WRITABLE_ALL = 0xF00;

struct MonitorSession {
  uint16_t check = 0;
  uint16_t state = MONITOR_SESS_FREE;
  uint32_t idle = 0;
  std::string peerName;
  std::string dataName;
  uint32_t dataObj = 0;
  uint32_t peerObj = 0;
  uint32_t flags = 0;
  uint32_t through = 0;
  bool infoReported = false;
  // Closed by the peer's close request: the slot only waits for mvClose, and
  // a later open from that peer takes a slot of its own.
  bool ended = false;
  std::string addrRmt, addrPriv;
  std::string lastInfo;
};

struct MonitorClosing {
  uint32_t peerObj = 0;
  uint32_t sessId = 0;
  uint32_t seconds = 0;  // waited so far
};
