// Text steps of the add methods: user and password inside the URL, option lines, channel suffix.
#pragma once
#include <map>
#include <string>

namespace brisca {

inline constexpr size_t kUrlCredentialMax = 63;

// "scheme://user:password@rest" becomes "scheme://rest" (rtsp:// and vnl:// only); the user and
// password found (percent-escapes decoded, each cut to 63 bytes) are given back. False when the
// URL is left as it is: no '@', or no ':' after the user's first character.
bool TakeUrlCredentials(std::string& url, std::string& user, std::string& password);

// Splits "URL\r\nkey=value\r\n..." into the URL and its options (a later key overwrites).
void TakeOptionLines(std::string& url, std::map<std::string, std::string>& options);

// "vnl://host/stream-3" and "p2p://dev@srv/x-2#list": the decimal channel after the last '-'
// of the path (for p2p up to '#'); the suffix is cut from the URL. Only vnl:// and p2p:// URLs,
// and only when the suffix is all digits; otherwise 0 and the URL is left whole.
int32_t TakeChannelSuffix(std::string& url);

// Case-insensitive search for a scheme text.
bool ContainsNoCase(const std::string& text, const char* what);

}  // namespace brisca
