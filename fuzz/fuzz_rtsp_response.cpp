// RTSP answers to the client's own DESCRIBE: the response parser and the challenges it carries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/streams/RtspAuth.h"
#include "control/streams/RtspResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RtspResponse r;
  size_t used = 0;
  if (ParseRtspResponse(text, &r, &used) == RtspParseResult::kDone) {
    if (used > size || r.body.size() > RtspResponse::kMaxBodyBytes) std::abort();
    RtspAuthorization(r.Values("WWW-Authenticate"), "user", "password", "DESCRIBE", "rtsp://127.0.0.1/x", "c0ffee");
  }
  // The text as one challenge, too.
  RtspAuthorization({std::string(text)}, "u", "p", "DESCRIBE", "rtsp://h/x", "c");
  return 0;
}
