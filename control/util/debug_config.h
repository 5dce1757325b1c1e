// The log's configuration: the text of "player_dbg.cfg" and what its keys say.
#pragma once
#include <optional>
#include <string>
#include <string_view>

struct DebugConfig {
  static constexpr size_t kMonitorIpMax = 31;
  static constexpr size_t kFolderMax = 255;

  int file = 0;
  int network = 0;
  int level = 10;
  std::string monitorIp;       // dotted IPv4 address, or empty for 127.0.0.1
  std::string folder = "c:";   // Windows-style folder of the log files
  bool folderGiven = false;    // debugfilepath= held a value
  int showFileLine = 0;
  int showP2PLog = 0;
};

// Reads the keys only; touches no file. A value runs from its key to the next ';'.
DebugConfig DebugParseKeys(std::string_view text);

// Checks a debugfilepath= value (creating one level of folder) and gives the folder
// to use: the value, or "c:" when it is unusable.
std::string DebugCheckFolder(const std::string& value);

// Keys plus the folder check.
DebugConfig DebugParseConfig(std::string_view text);

// Text of the first "player_dbg.cfg" that opens on c:, d:, e:; nullopt when none does.
// A file that another user could have written is refused (reported on stderr) and skipped.
std::optional<std::string> DebugReadConfigFile();
