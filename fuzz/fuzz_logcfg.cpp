// The keys of "player_dbg.cfg": any text gives values that fit their places.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/util/debug_config.h"

// Parses the input as configuration text and aborts when a result breaks a length limit, the
// address format or the folder default.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const DebugConfig cfg = DebugParseKeys(std::string_view(reinterpret_cast<const char*>(data), size));
  if (cfg.monitorIp.size() > DebugConfig::kMonitorIpMax || cfg.folder.size() > DebugConfig::kFolderMax) std::abort();
  in_addr addr{};
  if (!cfg.monitorIp.empty() && inet_pton(AF_INET, cfg.monitorIp.c_str(), &addr) != 1) std::abort();
  // A parser that changes folder from "c:" must also set folderGiven.
  if (!cfg.folderGiven && cfg.folder != "c:") std::abort();
  return 0;
}
