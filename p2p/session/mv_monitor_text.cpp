/*
 * Reads and writes the monitor's small texts, keeping no state between calls. The relay list
 * reader cuts its text at ';' and passes each entry to the same '&' and '=' lookup that serves
 * message items. Numbers from relay entries, data names and peer info go through one strict
 * decimal reader, so all of them refuse signs, blanks and overflow alike. Peer info is written
 * with escaped text and read back by path through the OML parser.
 */
#include "p2p/session/mv_monitor_text.h"

#include <cstdio>
#include <cstring>

#include "p2p/transport/oml_parser.h"

bool MonitorSplitCommand(std::string_view text, std::string* command, std::string* items) {
  const size_t q = text.find('?');
  const std::string_view cmd = q == std::string_view::npos ? text : text.substr(0, q);
  if (cmd.size() >= MONITOR_COMMAND_MAX) return false;
  command->assign(cmd);
  if (q == std::string_view::npos) {
    items->clear();
  } else {
    items->assign(text.substr(q + 1));
  }
  return true;
}

bool MonitorParamGetValue(std::string_view items, std::string_view key, std::string* value) {
  size_t at = 0;
  // The '<=' lets an empty text, or the end after a trailing '&', count as one empty item. After
  // the last item at becomes size + 1, which ends the loop.
  while (at <= items.size()) {
    size_t end = items.find('&', at);
    if (end == std::string_view::npos) end = items.size();
    const std::string_view item = items.substr(at, end - at);
    const size_t eq = item.find('=');
    std::string_view k = item;
    std::string_view v;
    if (eq != std::string_view::npos && eq != 0) {
      k = item.substr(0, eq);
      v = item.substr(eq + 1);
    }
    // The first match wins: for "a=1&a=2" the key "a" gives "1".
    if (k == key) {
      value->assign(v);
      return true;
    }
    at = end + 1;
  }
  return false;
}

bool MonitorParseU32(std::string_view text, uint32_t* out) {
  // 4294967295 has ten digits, so longer text is refused before v could overflow 64 bits. Leading
  // zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Ten digits can still be too large, such as 4294967296; *out is left unchanged then.
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

uint32_t MonitorParseRelayList(std::string_view text, MV_RELAY_ITEM* out, uint32_t max) {
  uint32_t n = 0;
  size_t at = 0;
  while (at <= text.size() && n < max) {
    size_t end = text.find(';', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view entry = text.substr(at, end - at);
    // Moved on before the checks, so that each continue below goes to the next entry.
    at = end + 1;
    if (entry.empty() || entry.size() >= 128) continue;
    std::string load, type, addr;
    uint32_t uLoad = 0, uType = 0;
    if (!MonitorParamGetValue(entry, "load", &load) || !MonitorParamGetValue(entry, "type", &type) ||
        !MonitorParamGetValue(entry, "addr", &addr)) {
      continue;
    }
    if (!MonitorParseU32(load, &uLoad) || !MonitorParseU32(type, &uType) || addr.empty()) continue;
    // A record is taken only after all checks have passed, so skipped entries leave no gaps in
    // out.
    MV_RELAY_ITEM& r = out[n++];
    std::memset(&r, 0, sizeof r);
    r.uType = uType;
    r.uLoad = uLoad;
    // An address too long for the field is cut, and the last byte, zeroed above, ends the string.
    std::memcpy(r.szAddr, addr.data(), std::min<size_t>(addr.size(), sizeof(r.szAddr) - 1));
  }
  return n;
}

std::string MonitorDataName(uint32_t client, uint32_t camera) {
  char text[32];
  // The longest result is 4 + 10 + 1 + 10 = 25 characters, which fits with its terminator.
  std::snprintf(text, sizeof text, "DAT:%u/%u", client, camera);
  return text;
}

bool MonitorParseDataName(std::string_view text, uint32_t* client, uint32_t* camera) {
  if (text.substr(0, 4) != "DAT:") return false;
  const std::string_view rest = text.substr(4);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  // client is stored before camera is checked, so both values count only when the result is true.
  return MonitorParseU32(rest.substr(0, slash), client) && MonitorParseU32(rest.substr(slash + 1), camera);
}

namespace {
std::string Display(const MV_ADDR& a) {
  char text[64];
  if (mvAddrToDisplay(&a, text, sizeof text) == 0) return MONITOR_NO_ADDR;
  return CMVOMLParser::Escape(text);
}
}  // namespace

std::string MonitorPeerInfoText(const char* name, const MV_PEER_CONN_INFO& info) {
  std::string t = "(" + CMVOMLParser::Escape(name != nullptr ? name : "") + "){(Through){";
  t += std::to_string(info.Through);
  t += "}(Proxy){" + Display(info.Proxy);
  t += "}(AddrLcl){" + Display(info.AddrLcl);
  t += "}(AddrRmt){" + Display(info.AddrRmt);
  t += "}(TunnelLcl){" + Display(info.TunnelLcl);
  t += "}(TunnelRmt){" + Display(info.TunnelRmt);
  t += "}(PrivateRmt){" + Display(info.PrivateRmt);
  t += "}}";
  return t;
}

bool MonitorReadPeerInfo(const std::string& text, MonitorPeerInfo* out) {
  *out = MonitorPeerInfo{};
  MVStringPtr doc(mvCreateString(text.c_str()));
  MVOMLParserPtr oml(mvCreateOMLParser());
  if (!doc || !oml) return false;
  if (oml->GetName(doc.get(), "") == nullptr) return false;
  auto get = [&](const char* path) -> std::string {
    const char* v = oml->GetContent(doc.get(), path);
    return v != nullptr ? v : "";
  };
  uint32_t through = 0;
  // A Through that is absent or not a number leaves the 0 set by the reset above.
  if (MonitorParseU32(get(".Through"), &through)) out->through = through;
  out->addrLcl = get(".AddrLcl");
  out->addrRmt = get(".AddrRmt");
  out->tunnelLcl = get(".TunnelLcl");
  out->tunnelRmt = get(".TunnelRmt");
  out->privateRmt = get(".PrivateRmt");
  return true;
}
