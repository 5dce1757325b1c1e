// One RTSP response as a server sends it: status line, headers and a body of Content-Length
// bytes. Sizes are capped; the text comes from the network.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct RtspResponse {
  static constexpr size_t kMaxHeaderBytes = 16384;  // status line and headers
  static constexpr size_t kMaxBodyBytes = 262144;

  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // Values of every header of that name (case-insensitive), in order.
  std::vector<std::string> Values(std::string_view name) const;
  // The first of them, or "" when there is none.
  std::string Value(std::string_view name) const;
};

enum class RtspParseResult { kDone, kIncomplete, kBad };

// Parses the response at the start of data. kDone sets *out and *used (bytes it took);
// kIncomplete wants more bytes; kBad is not an RTSP response or exceeds the caps.
RtspParseResult ParseRtspResponse(std::string_view data, RtspResponse* out, size_t* used);
