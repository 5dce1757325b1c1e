// Makes the stream client that a method and a URL select. Tests substitute their own.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "control/streams/Streamer.h"

struct BRISCA_ENTRY;

namespace brisca {

enum class StreamKind { kRtsp, kVnl, kP2P };

struct StreamClientRequest {
  StreamKind kind = StreamKind::kRtsp;
  uint32_t streamId = 0;
  BRISCA_ENTRY* entry = nullptr;
  // AddRemote: the device behind the local relay agent (RTSP only).
  bool remote = false;
  std::string agentSerialNumber;
  uint16_t agentPort = 0;
  std::string agentStreamName;
  std::string user;
  std::string password;
  int32_t rtpOverRtsp = 0;
};

// Null when the client could not be made.
using StreamClientFactory = std::function<std::unique_ptr<CStreamer>(const StreamClientRequest&)>;

std::unique_ptr<CStreamer> MakeStreamClient(const StreamClientRequest& request);

}  // namespace brisca
