/*
 * Holds what the stream clients have in common: the URL and the address, port and stream selector
 * parsed from it, the credentials, and the stop calls. SetUrl stores the text under a lock,
 * because GetUrl may run on another thread, and then parses its own copy outside the lock. The two
 * key frame tests at the end are free functions that look only at the start of a frame.
 */
#include "control/streams/Streamer.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <string_view>

#include "control/util/UrlUserPart.h"
#include "control/util/debug_util.h"

namespace {

// Position of needle in text ignoring ASCII case, or npos.
size_t FindNoCase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  // The bound keeps the comparison inside text, which need not be null-terminated.
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (strncasecmp(text.data() + i, needle.data(), needle.size()) == 0) return i;
  }
  return std::string_view::npos;
}

}  // namespace

int32_t CStreamer::Interrupt() {
  SetStopRequest(-1);
  return 0;
}

int32_t CStreamer::StopThread(int32_t timeoutMs) { return Kill(timeoutMs); }

int32_t CStreamer::OnReconnect() { return -1; }

std::string CStreamer::GetUrl() const {
  std::lock_guard<std::mutex> lock(m_urlLock);
  return m_strUrl;
}

int32_t CStreamer::SetUrl(const char* url) {
  if (url == nullptr || *url == '\0') return -1;
  const std::string text = url;
  {
    std::lock_guard<std::mutex> lock(m_urlLock);
    // The text is stored before it is checked, so GetUrl returns it even when the parse below
    // fails.
    m_strUrl = text;
  }

  std::string_view scheme;
  const char* defaultPort = nullptr;
  size_t at = FindNoCase(text, "rtsp://");
  if (at != std::string_view::npos) {
    scheme = "rtsp://";
    defaultPort = "554";
  } else if ((at = FindNoCase(text, "vnl://")) != std::string_view::npos) {
    scheme = "vnl://";
    defaultPort = "555";
  } else if (FindNoCase(text, "p2p://") != std::string_view::npos) {
    // The URL is only kept; address, port and selector hold their earlier values.
    return 0;
  } else {
    return -1;
  }
  // The search finds the scheme anywhere in the text, so one with something before it gets this
  // log line instead of a silent -1.
  if (at != 0) {
    BSC_LOG(this, "bad protocol, should be vnl:// or rtsp://");
    return -1;
  }

  // The host follows the user part, when the URL still holds one.
  const brisca::UrlUserPart user = brisca::FindUrlUserPart(text, scheme.size());
  const std::string_view rest = std::string_view(text).substr(user.HostStart());
  const size_t slash = rest.find('/');
  const size_t hostEnd = rest.find_first_of(":/");
  std::string port = defaultPort;
  if (hostEnd != std::string_view::npos && rest[hostEnd] == ':') {
    const size_t portEnd = slash == std::string_view::npos ? rest.size() : slash;
    port = std::string(rest.substr(hostEnd + 1, portEnd - hostEnd - 1));
  }
  // A path is required. The members are assigned only after this last check, so a refused URL
  // leaves the earlier address, port and selector in place.
  if (slash == std::string_view::npos) return -1;

  const std::string_view path = rest.substr(slash);
  uint32_t selector = 1;
  // The longer name must be tested first, since "mpeg4cif" also contains "mpeg4". A path with
  // neither name keeps 1.
  if (FindNoCase(path, "mpeg4cif") != std::string_view::npos)
    selector = 1;
  else if (FindNoCase(path, "mpeg4") != std::string_view::npos)
    selector = 0;

  const std::string host(rest.substr(0, hostEnd));
  m_nAddr = inet_addr(host.c_str());
  m_nPort = static_cast<uint16_t>(std::atoi(port.c_str()));
  m_nVideoStream = selector;
  return 0;
}

void CStreamer::SetUserPass(const char* user, const char* password) {
  // The pair changes together or not at all. An empty password is accepted, an empty user is not.
  if (user == nullptr || password == nullptr || *user == '\0') return;
  m_strUser = user;
  m_strPassword = password;
}

int32_t IsH264KeyFrame(const uint8_t* frame, int32_t length) {
  if (frame == nullptr || length < 7) return 0;
  if (frame[0] != 0 || frame[1] != 0 || frame[2] != 0 || frame[3] != 1) return 0;
  // The NAL unit type is in the low five bits: 0x65 gives 5, an IDR slice. Types 7 and 8 are the
  // SPS and PPS that usually precede one. Only the first NAL unit of the frame is looked at.
  const int type = frame[4] & 0x1F;
  if (type == 5 || type == 7 || type == 8) return 1;
  // A non-IDR slice can still count as a key frame, judged by the first byte after the NAL header:
  // 0xB8 passes, because 0xB8 & 0xB0 is 0xB0.
  if (type == 1) {
    const uint8_t b = frame[5];
    if ((b & 0xB0) == 0xB0 || b == 0x88 || (b & 0x4C) == 0x4C) return 1;
  }
  return 0;
}

int32_t IsH265KeyFrame(const uint8_t* frame, int32_t length) {
  if (frame == nullptr || length < 7) return 0;
  if (frame[0] != 0 || frame[1] != 0 || frame[2] != 0 || frame[3] != 1) return 0;
  // H.265 keeps the type in bits 1 to 6 of the first header byte: 0x40 gives 32 (VPS) and 0x26
  // gives 19 (IDR).
  const int type = (frame[4] >> 1) & 0x3F;
  // Parameter sets, and every random-access picture (BLA, IDR, CRA: 16 to 21).
  return (type == 32 || type == 33 || type == 34 || (type >= 16 && type <= 21)) ? 1 : 0;
}
