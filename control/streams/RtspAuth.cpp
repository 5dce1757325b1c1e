/*
 * Turns the texts of a server's challenges into one Authorization value. The texts are parsed in
 * order into a scheme and a parameter map, and the first Digest challenge that can be answered
 * wins; a Basic one is only remembered until the list is through. The Digest header joins the
 * parsed parameters with a response hash, the Basic one is the base64 of user and password. An
 * empty string means "cannot answer" at each level, so the caller tests for that instead of an
 * error code.
 */
#include "control/streams/RtspAuth.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <string_view>

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/md5.h>
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for a negative int, which a plain char above 0x7F can become; hence
  // the cast first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Md5Hex(const std::string& text) {
  uint8_t sum[16];
  av_md5_sum(sum, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : sum) {
    // High half first, so the byte 0x3f becomes "3f".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The scheme of a challenge ("digest", "basic") and its parameters, names lower-cased.
struct Challenge {
  std::string scheme;
  std::map<std::string, std::string> params;
};

// Digest realm="a, b", qop=auth gives scheme "digest", realm "a, b" and qop "auth": a comma ends a
// bare value but not a quoted one.
Challenge ParseChallenge(std::string_view text) {
  Challenge c;
  size_t i = 0;
  while (i < text.size() && text[i] != ' ') ++i;
  c.scheme = Lower(text.substr(0, i));
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
    const size_t nameStart = i;
    while (i < text.size() && text[i] != '=' && text[i] != ',') ++i;
    const std::string name = Lower(text.substr(nameStart, i - nameStart));
    // A name without '=' is dropped. i then stands on a comma or at the end, so the next pass
    // still moves forward.
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Drops the backslash and keeps the character behind it, so an escaped '"' doesn't end the
        // value. Quote() puts the backslashes back.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i];
      }
      // Steps over the closing quote. If that is missing, i goes past the end and the outer loop
      // stops.
      ++i;
    } else {
      while (i < text.size() && text[i] != ',') value += text[i++];
      while (!value.empty() && value.back() == ' ') value.pop_back();
    }
    // When a name occurs twice, the later value stays.
    if (!name.empty()) c.params[name] = value;
  }
  return c;
}

// Whether a comma-separated qop list offers "auth".
bool OffersAuth(std::string_view qops) {
  // Compares whole entries, so "auth-int" alone doesn't match, while "auth-int, auth" does on its
  // second pass. After the last entry start is size + 1, which ends the loop.
  size_t start = 0;
  while (start <= qops.size()) {
    size_t end = qops.find(',', start);
    if (end == std::string_view::npos) end = qops.size();
    std::string_view q = qops.substr(start, end - start);
    while (!q.empty() && q.front() == ' ') q.remove_prefix(1);
    while (!q.empty() && q.back() == ' ') q.remove_suffix(1);
    if (Lower(q) == "auth") return true;
    start = end + 1;
  }
  return false;
}

// Quoted-string text: '"' and '\' behind a '\'.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string DigestHeader(const Challenge& c, const std::string& user, const std::string& password,
                         const std::string& method, const std::string& uri, const std::string& cnonce) {
  const auto get = [&](const char* k) {
    const auto it = c.params.find(k);
    return it == c.params.end() ? std::string() : it->second;
  };
  const std::string algorithm = get("algorithm");
  // A missing algorithm counts as MD5. Another one, such as MD5-sess, can't be computed here and
  // gives the empty result.
  if (!algorithm.empty() && Lower(algorithm) != "md5") return {};
  const std::string qopList = get("qop");
  const bool auth = OffersAuth(qopList);
  // A server that lists qop values without "auth" is not answered; one that sends no qop gets the
  // older form without nc and cnonce.
  if (!qopList.empty() && !auth) return {};
  const std::string realm = get("realm"), nonce = get("nonce"), opaque = get("opaque");
  // The count of requests made with this nonce, so the header fits only the first of them. The
  // same text goes into the hash and the header, which must agree.
  const std::string nc = "00000001";
  std::string h = "Digest username=" + Quote(user) + ", realm=" + Quote(realm) + ", nonce=" + Quote(nonce) +
                  ", uri=" + Quote(uri) + ", response=" +
                  Quote(DigestResponse(user, realm, password, nonce, method, uri, auth ? "auth" : "", nc, cnonce));
  if (!algorithm.empty()) h += ", algorithm=" + algorithm;
  if (!opaque.empty()) h += ", opaque=" + Quote(opaque);
  if (auth) h += ", qop=auth, nc=" + nc + ", cnonce=" + Quote(cnonce);
  return h;
}

std::string BasicHeader(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  // The size includes the terminating zero: "a:b" is 3 bytes and needs 5, for "YTpi" and the zero.
  // The resize below cuts the string at that zero.
  std::string out(AV_BASE64_SIZE(plain.size()), '\0');
  if (!av_base64_encode(out.data(), static_cast<int>(out.size()), reinterpret_cast<const uint8_t*>(plain.data()),
                        static_cast<int>(plain.size())))
    return {};
  out.resize(out.find('\0'));
  return "Basic " + out;
}

}  // namespace

std::string DigestResponse(const std::string& user, const std::string& realm, const std::string& password,
                           const std::string& nonce, const std::string& method, const std::string& uri,
                           const std::string& qop, const std::string& nc, const std::string& cnonce) {
  const std::string ha1 = Md5Hex(user + ":" + realm + ":" + password);
  const std::string ha2 = Md5Hex(method + ":" + uri);
  if (qop.empty()) return Md5Hex(ha1 + ":" + nonce + ":" + ha2);
  return Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

std::string RtspAuthorization(const std::vector<std::string>& challenges, const std::string& user,
                              const std::string& password, const std::string& method, const std::string& uri,
                              const std::string& cnonce) {
  bool basic = false;
  for (const std::string& text : challenges) {
    const Challenge c = ParseChallenge(text);
    if (c.scheme == "digest") {
      // A Digest challenge that can't be answered doesn't end the search; a later Digest or a
      // Basic one may still serve.
      if (std::string h = DigestHeader(c, user, password, method, uri, cnonce); !h.empty()) return h;
    } else if (c.scheme == "basic") {
      basic = true;
    }
  }
  return basic ? BasicHeader(user, password) : std::string();
}
