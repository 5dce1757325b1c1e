#include "control/streams/RtspResponse.h"

#include <cctype>

namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A decimal number of at most digits digits, the whole text; -1 otherwise.
long Number(std::string_view s, size_t digits) {
  if (s.empty() || s.size() > digits) return -1;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::vector<std::string> RtspResponse::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (SameName(n, name)) out.push_back(v);
  return out;
}

std::string RtspResponse::Value(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (SameName(n, name)) return v;
  return {};
}

RtspParseResult ParseRtspResponse(std::string_view data, RtspResponse* out, size_t* used) {
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos)
    return data.size() > RtspResponse::kMaxHeaderBytes ? RtspParseResult::kBad : RtspParseResult::kIncomplete;
  if (end > RtspResponse::kMaxHeaderBytes) return RtspParseResult::kBad;

  RtspResponse r;
  std::string_view head = data.substr(0, end + 2);
  size_t eol = head.find("\r\n");
  const std::string_view status = head.substr(0, eol);
  head.remove_prefix(eol + 2);
  // "RTSP/1.0 200 OK"
  if (status.rfind("RTSP/", 0) != 0) return RtspParseResult::kBad;
  const size_t sp = status.find(' ');
  if (sp == std::string_view::npos) return RtspParseResult::kBad;
  const std::string_view rest = status.substr(sp + 1);
  const size_t sp2 = rest.find(' ');
  r.status = static_cast<int>(Number(rest.substr(0, sp2), 3));
  if (r.status < 100) return RtspParseResult::kBad;
  if (sp2 != std::string_view::npos) r.reason = std::string(Trim(rest.substr(sp2 + 1)));

  long length = 0;
  while (!head.empty()) {
    eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return RtspParseResult::kBad;
    const std::string_view name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    if (SameName(name, "Content-Length")) {
      length = Number(value, 7);
      if (length < 0 || static_cast<size_t>(length) > RtspResponse::kMaxBodyBytes) return RtspParseResult::kBad;
    }
    r.headers.emplace_back(std::string(name), std::string(value));
  }
  const size_t total = end + 4 + static_cast<size_t>(length);
  if (data.size() < total) return RtspParseResult::kIncomplete;
  r.body = std::string(data.substr(end + 4, static_cast<size_t>(length)));
  *out = std::move(r);
  *used = total;
  return RtspParseResult::kDone;
}
