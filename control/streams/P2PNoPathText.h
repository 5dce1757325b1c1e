// The stream client's line for a session that ended without reaching the device: the ways
// the engine tried, in plain words.
#pragma once
#include <cstdint>
#include <string>

// label: the stream's log name; server: host:port of the P2P server; relayList: the engine's
// relay list (empty: the server's default relays); seconds: how long the session was tried.
std::string P2PNoPathText(const std::string& label, const std::string& devId, const std::string& server,
                          const std::string& relayList, uint32_t seconds);
