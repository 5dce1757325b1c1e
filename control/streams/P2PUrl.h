// The parts of a "p2p://DEVID@server[:port]/path#serverlist" URL.
#pragma once
#include <string>
#include <string_view>

struct P2PUrlParts {
  std::string devId;       // between "p2p://" and the last '@', at most 19 characters
  std::string server;      // after that '@', up to the first '/' after it
  std::string serverList;  // after the first '#' that follows that '/'
  bool mpeg4cif = false;   // the URL names "mpeg4cif": the device's second stream
};

// False when the URL holds no "p2p://" (in any case). Without '@' the three texts stay empty;
// without a '/' after it, server and list stay empty.
bool SplitP2PUrl(std::string_view url, P2PUrlParts* parts);
