// DESCRIBE on a connection the RTSP client opened itself: the session description of a
// stream, without the RTSP library's help. One 401 is answered with the credentials.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

struct RtspDescribeRequest {
  std::string url;  // without credentials; also the Digest uri
  std::string user, password;
  std::string userAgent;
  uint32_t timeoutMs = 20000;  // the whole exchange
  int32_t stepMs = 100;        // how soon stopped() is seen
};

struct RtspDescribeResult {
  bool ok = false;
  std::string sdp;    // the answer's body
  std::string error;  // why not: "401 Unauthorized", "connection closed", "timed out", ...
};

// Runs the exchange on the connected socket fd (left open). Ends early,
// with error "stopped", as soon as stopped() holds.
RtspDescribeResult RtspDescribe(int fd, const RtspDescribeRequest& request, const std::function<bool()>& stopped);
