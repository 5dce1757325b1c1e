// The URL user-part splitter and the log scrubber: any user, password and host give the URL
// without its user part, the decoded credentials, and a scrubbed log text with no password.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/AddUrlParsing.h"
#include "control/streams/RtspUrl.h"
#include "control/util/UrlUserPart.h"
#include "control/util/debug_scrub.h"

namespace {

std::string Without(std::string s, const char* drop) {
  s.erase(std::remove_if(s.begin(), s.end(), [&](char c) { return c == '\0' || std::strchr(drop, c); }), s.end());
  return s;
}

std::string Scrubbed(std::string text) {
  text.resize(DebugScrubCredentials(text.data(), text.size()));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Any text: the scrubber only removes, the splitter's positions stay inside the text.
  const std::string raw(reinterpret_cast<const char*>(data), size);
  if (Scrubbed(raw).size() > raw.size()) std::abort();
  const brisca::UrlUserPart any = brisca::FindUrlUserPart(raw);
  if (any.HasUserPart() && (any.at >= raw.size() || any.at < any.authority)) std::abort();
  if (any.colon != brisca::UrlUserPart::npos && any.colon >= any.at) std::abort();
  if (brisca::PercentDecode(raw).size() > raw.size()) std::abort();

  // A URL built from parts: blanks end a URL in a log text, so the password holds none; the
  // host and path hold no '@'.
  FuzzedDataProvider in(data, size);
  const std::string user = Without(in.ConsumeRandomLengthString(80), " \t\r\n");
  const std::string password = Without(in.ConsumeRandomLengthString(80), " \t\r\n");
  std::string host = Without(in.ConsumeRandomLengthString(40), " \t\r\n@:/\\");
  if (host.empty()) host = "h";
  const std::string path = "/" + Without(in.ConsumeRemainingBytesAsString(), " \t\r\n@\\");
  const std::string url = "rtsp://" + user + ":" + password + "@" + host + path;
  const std::string bare = "rtsp://" + host + path;

  if (Scrubbed("url=" + url + " end") != "url=" + bare + " end") std::abort();
  if (brisca::rtsp::UrlWithCredentials(url, "u", "p") != "rtsp://u:p@" + host + path) std::abort();

  std::string split = url, u, p;
  const bool taken = brisca::TakeUrlCredentials(split, u, p);
  // Split whenever the user's first character is not the user part's first ':'.
  if (!user.empty() && user[0] != ':' && !taken) std::abort();
  if (taken) {
    if (split != bare) std::abort();
    if (user.find(':') == std::string::npos) {
      const std::string wantUser = brisca::PercentDecode(user).substr(0, brisca::kUrlCredentialMax);
      const std::string wantPassword = brisca::PercentDecode(password).substr(0, brisca::kUrlCredentialMax);
      if (u != wantUser || p != wantPassword) std::abort();
    }
  }
  return 0;
}
