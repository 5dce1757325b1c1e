// URL texts of the RTSP client: the connection URL with credentials, and the host and port of
// the reachability probe.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace brisca::rtsp {

// Every byte outside the unreserved set (letters, digits, "-._~") becomes %XX.
std::string PercentEncode(std::string_view text);

// The URL with "user:password@" (both percent-encoded) after its "scheme://"; a user part the
// URL already holds is replaced. Without user and password the URL is given back unchanged.
// The result carries a secret: it is never logged.
std::string UrlWithCredentials(const std::string& url, const std::string& user, const std::string& password);

// The host part is the URL after its first 7 characters (and after a user part left in it), up
// to the first '/' or, when there is none, the first '\'. False when there is neither. With a ':' in it, *port is the number after
// it (as atoi reads it) and *host the text before; otherwise *port is left as it is.
bool ProbeHostPort(const std::string& url, std::string* host, uint16_t* port);

// The URL with the host of its probe replaced by host (port, path and user part stay).
std::string UrlWithHost(const std::string& url, const std::string& host);

}  // namespace brisca::rtsp
