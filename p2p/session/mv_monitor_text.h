// The monitor's small texts: peer messages "command?key=value&key=value",
// the relay list, the data-object names and the peer-info OML.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "p2p/session/mv_monitor_records.h"
#include "p2p/transport/mv_socket.h"

constexpr uint32_t MONITOR_COMMAND_MAX = 128;  // a command must be shorter
constexpr uint32_t MONITOR_RELAY_MAX = 8;
// Without a relay list: the server's address on these ports, type 0 (TCP) on the first and
// type 1 (HTTP) on the second.
constexpr uint16_t MONITOR_DEFAULT_RELAY_PORTS[2] = {443, 8000};
constexpr uint32_t MONITOR_TEXT_MAX = 1023;    // peer notifies and server calls

// Splits text at its first '?': the command before it, the items after it
// (the whole text is the command without '?'). False when the command is
// MONITOR_COMMAND_MAX characters or more.
bool MonitorSplitCommand(std::string_view text, std::string* command, std::string* items);

// The value of the first item whose key equals key exactly; items are joined
// by '&', the key ends at the first '=' (an item without one, or with '=' at
// its start, is all key and has an empty value). False when no key matches.
bool MonitorParamGetValue(std::string_view items, std::string_view key, std::string* value);

// A whole decimal u32 without sign or blanks; false otherwise.
bool MonitorParseU32(std::string_view text, uint32_t* out);

// Relay entries "load=n&type=n&addr=text" separated by ';' into at most max
// records; entries of 128 characters or more, or missing a key, are skipped.
uint32_t MonitorParseRelayList(std::string_view text, MV_RELAY_ITEM* out, uint32_t max);

// "DAT:<client>/<camera>" and its reading (strict: two whole decimal u32).
std::string MonitorDataName(uint32_t client, uint32_t camera);
bool MonitorParseDataName(std::string_view text, uint32_t* client, uint32_t* camera);

// The peer-info OML of an object named name.
std::string MonitorPeerInfoText(const char* name, const MV_PEER_CONN_INFO& info);

struct MonitorPeerInfo {
  uint32_t through = 0;
  std::string addrLcl, addrRmt, tunnelLcl, tunnelRmt, privateRmt;
};
// Reads a peer-info OML; absent parts read as empty, an absent Through as 0.
// False when the text holds no element.
bool MonitorReadPeerInfo(const std::string& text, MonitorPeerInfo* out);

// The text form of an absent address.
inline constexpr const char* MONITOR_NO_ADDR = "0:0:0:0:0:0";
