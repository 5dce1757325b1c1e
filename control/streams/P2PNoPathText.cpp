/*
 * Builds one log sentence about a failed connection attempt: the relay list is parsed into at most
 * MONITOR_RELAY_MAX entries, each is named with its tunnel kind, and a list that gives none falls
 * back to the server's host with two default relay ports.
 */
#include "control/streams/P2PNoPathText.h"

#include <cstdio>

#include "p2p/session/mv_monitor_text.h"

namespace {

const char* TunnelName(uint32_t type) {
  switch (type) {
    case 0:
      return "TCP";
    case 1:
      return "HTTP";
    case 2:
      return "WebSocket, not supported";
    default:
      return "unknown kind, not used";
  }
}

// The server's host without its port.
std::string ServerHost(const std::string& server) {
  // A last colon with a ']' behind it lies inside a bracketed address and starts no port: "[::1]"
  // stays whole, "[::1]:80" gives "[::1]".
  const size_t colon = server.rfind(':');
  if (colon == std::string::npos || server.find(']', colon) != std::string::npos) return server;
  return server.substr(0, colon);
}

}  // namespace

std::string P2PNoPathText(const std::string& label, const std::string& devId, const std::string& server,
                          const std::string& relayList, uint32_t seconds) {
  MV_RELAY_ITEM relays[MONITOR_RELAY_MAX];
  const uint32_t count = MonitorParseRelayList(relayList, relays, MONITOR_RELAY_MAX);
  std::string tried;
  for (uint32_t i = 0; i < count; ++i) {
    // Three relays read "a, b and c": at i = 2, i + 1 equals count, so " and " takes the comma's
    // place.
    if (i > 0) tried += i + 1 == count ? " and " : ", ";
    tried += std::string(relays[i].szAddr) + " (" + TunnelName(relays[i].uType) + ")";
  }
  if (count == 0) {
    const std::string host = ServerHost(server);
    tried = "the server's default relays " + host + ":" + std::to_string(MONITOR_DEFAULT_RELAY_PORTS[0]) + " (" +
            TunnelName(0) + ") and " + host + ":" + std::to_string(MONITOR_DEFAULT_RELAY_PORTS[1]) + " (" +
            TunnelName(1) + ")";
  } else {
    tried = (count == 1 ? "the relay " : "the relays ") + tried;
  }
  // A longer sentence is cut to 1535 characters.
  char text[1536];
  std::snprintf(text, sizeof text,
                "%s: no path to device %s in %u s: UDP hole punching got no answer and %s gave no session; "
                "trying again",
                label.c_str(), devId.c_str(), static_cast<unsigned>(seconds), tried.c_str());
  return text;
}
