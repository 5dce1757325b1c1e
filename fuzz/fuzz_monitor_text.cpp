// The monitor's texts from peers and the host: peer-message commands and
// items, data-object names, the relay list and peer-info OML.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "p2p/session/mv_monitor_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string command, items, value;
  if (MonitorSplitCommand(text, &command, &items)) {
    if (command.size() >= MONITOR_COMMAND_MAX) __builtin_trap();
    for (const char* key : {"Sess", "Data", "", "load"}) {
      if (MonitorParamGetValue(items, key, &value) && value.size() > items.size()) __builtin_trap();
    }
    uint32_t client = 0, camera = 0;
    if (MonitorParseDataName(value, &client, &camera) && MonitorDataName(client, camera) != value) {
      // Leading zeros read back in the short form; anything else is a fault.
      if (value.find("/0") == std::string::npos && value.find(":0") == std::string::npos) __builtin_trap();
    }
  }
  MV_RELAY_ITEM relays[MONITOR_RELAY_MAX];
  const uint32_t n = MonitorParseRelayList(text, relays, MONITOR_RELAY_MAX);
  if (n > MONITOR_RELAY_MAX) __builtin_trap();
  for (uint32_t i = 0; i < n; ++i) {
    if (std::memchr(relays[i].szAddr, 0, sizeof relays[i].szAddr) == nullptr) __builtin_trap();
  }
  MonitorPeerInfo info;
  MonitorReadPeerInfo(text, &info);
  return 0;
}
