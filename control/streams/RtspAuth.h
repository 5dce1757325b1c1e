// The Authorization header of an RTSP request that answers a server's challenges
// (WWW-Authenticate): Digest (MD5, with or without qop=auth) or Basic.
#pragma once
#include <string>
#include <vector>

// The header value for method and uri, or "" when no challenge is one of these. Digest is
// preferred over Basic. cnonce is used only when the challenge asks for qop=auth.
// The result carries a secret: it is never logged.
std::string RtspAuthorization(const std::vector<std::string>& challenges, const std::string& user,
                              const std::string& password, const std::string& method, const std::string& uri,
                              const std::string& cnonce);

// The Digest response: MD5 of HA1 ":" nonce [":" nc ":" cnonce ":" qop] ":" HA2, in lower-case hex.
std::string DigestResponse(const std::string& user, const std::string& realm, const std::string& password,
                           const std::string& nonce, const std::string& method, const std::string& uri,
                           const std::string& qop, const std::string& nc, const std::string& cnonce);
