/*
 * Turns the text of a session description into one SdpMedium per m-line. ParseSdp walks the lines;
 * an m-line opens a new medium through ParseMediaLine, and each a-line after it goes through
 * ParseAttribute into the medium opened last. The small readers work on string views and move them
 * forward past what they have read, so the text is copied only when a value is stored.
 * SdpParameterSets and MatchSdpMedia then work on the finished media.
 */
#include "control/streams/SdpParser.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/base64.h>
}

namespace {

// A trailing CR is stripped as well, but not a leading one. The result is a view into the same
// text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads a decimal number at the start of s; false when there is none or it exceeds 32 bits.
bool ReadUint(std::string_view& s, uint32_t* out) {
  // The sum is kept in 64 bits and checked after each digit: v is at most 4294967295 before a
  // step, so v * 10 + 9 cannot overflow however long the digit run is.
  uint64_t v = 0;
  size_t i = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > UINT32_MAX) return false;
    ++i;
  }
  if (i == 0) return false;
  *out = static_cast<uint32_t>(v);
  // Only success moves s forward, leaving it at the first character after the number so that the
  // caller can test the separator. On failure s stays as it was.
  s.remove_prefix(i);
  return true;
}

// Accepts one optional sign and a magnitude of up to 32 bits, hence the 64-bit result. The sign is
// consumed even when no number follows.
bool ReadInt(std::string_view& s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  uint32_t v = 0;
  if (!ReadUint(s, &v)) return false;
  *out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// Comma-separated signed integers, blanks allowed around each.
std::vector<int64_t> ReadIntList(std::string_view s) {
  std::vector<int64_t> out;
  for (;;) {
    s = Trim(s);
    int64_t v = 0;
    // The list ends at the first entry that is not a number and keeps those before it: "10, 20,x"
    // gives 10 and 20. Callers therefore check the size before they index.
    if (!ReadInt(s, &v)) return out;
    out.push_back(v);
    s = Trim(s);
    if (s.empty() || s.front() != ',') return out;
    s.remove_prefix(1);
  }
}

// Out-of-range values become 0 and not the nearest bound: 70000 gives 0. Callers use 0 as the sign
// of an unusable size.
uint32_t ClampDimension(int64_t v) { return v > 0 && v <= 65535 ? static_cast<uint32_t>(v) : 0; }

// Leading whole number of a decimal text such as "25" or "29.97"; 0 when none.
uint32_t ReadFrameRate(std::string_view s) {
  s = Trim(s);
  uint32_t v = 0;
  // Digits after the point are dropped, not rounded: "29.97" gives 29.
  return ReadUint(s, &v) ? v : 0;
}

// A channels value of 0 means the table names no count; ApplyStaticPayload turns it into 1 for
// audio.
struct StaticPayload {
  int32_t pt;
  const char* name;
  uint32_t clockRate;
  uint32_t channels;
};

// RTP/AVP payload types that need no rtpmap.
constexpr StaticPayload kStaticPayloads[] = {
    {0, "PCMU", 8000, 1},   {3, "GSM", 8000, 1},    {4, "G723", 8000, 1},   {5, "DVI4", 8000, 1},
    {6, "DVI4", 16000, 1},  {7, "LPC", 8000, 1},    {8, "PCMA", 8000, 1},   {9, "G722", 8000, 1},
    {10, "L16", 44100, 2},  {11, "L16", 44100, 1},  {12, "QCELP", 8000, 1}, {13, "CN", 8000, 1},
    {14, "MPA", 90000, 0},  {15, "G728", 8000, 1},  {18, "G729", 8000, 1},  {26, "JPEG", 90000, 0},
    {31, "H261", 90000, 0}, {32, "MPV", 90000, 0},  {33, "MP2T", 90000, 0}, {34, "H263", 90000, 0},
};

// Fills in codec name, clock rate and, for audio, channels. A payload type that is not in the
// table, such as 96 or the -1 of an unreadable format, leaves the medium unchanged.
void ApplyStaticPayload(SdpMedium& m) {
  for (const StaticPayload& p : kStaticPayloads) {
    if (p.pt != m.payloadType) continue;
    m.codecName = p.name;
    m.clockRate = p.clockRate;
    if (m.medium == "audio") m.channels = p.channels ? p.channels : 1;
    return;
  }
}

// "96 H264/90000" or "97 MPEG4-GENERIC/44100/2" for the medium's payload type.
void ParseRtpmap(std::string_view value, SdpMedium& m) {
  uint32_t pt = 0;
  // Only the m-line's first format is kept, so mappings of its other formats are ignored.
  // Comparing in 64 bits keeps a payload type of -1 from matching 4294967295.
  if (!ReadUint(value, &pt) || static_cast<int64_t>(pt) != m.payloadType) return;
  value = Trim(value);
  const size_t slash = value.find('/');
  std::string_view name = value.substr(0, slash);
  if (name.empty()) return;
  m.codecName.assign(name);
  // The mapping overrides what the static table set, so the old rate and channel count must not
  // survive when the line names none. "97 MPEG4-GENERIC/44100/2" on an audio medium ends with rate
  // 44100 and 2 channels; without the "/2" it would stay at 1.
  m.clockRate = 0;
  if (m.medium == "audio") m.channels = 1;
  if (slash == std::string_view::npos) return;
  std::string_view rest = value.substr(slash + 1);
  uint32_t rate = 0;
  if (ReadUint(rest, &rate)) m.clockRate = rate;
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    uint32_t channels = 0;
    if (ReadUint(rest, &channels) && m.medium == "audio") m.channels = channels;
  }
}

// "96 name=value;name2=value2" for the medium's payload type.
void ParseFmtp(std::string_view value, SdpMedium& m) {
  uint32_t pt = 0;
  if (!ReadUint(value, &pt) || static_cast<int64_t>(pt) != m.payloadType) return;
  // A later fmtp line for the same payload type replaces the earlier parameters instead of adding
  // to them.
  m.fmtp.clear();
  while (!value.empty()) {
    const size_t semi = value.find(';');
    std::string_view item = Trim(value.substr(0, semi));
    value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    if (item.empty()) continue;
    // Only the first '=' separates name from value, so Base64 padding stays in the value:
    // "sprop-sps=QgE=" gives "QgE=". An item without '=' is stored with an empty value.
    const size_t eq = item.find('=');
    std::string name(Trim(item.substr(0, eq)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view v = eq == std::string_view::npos ? std::string_view() : Trim(item.substr(eq + 1));
    if (!name.empty()) m.fmtp.emplace_back(std::move(name), std::string(v));
  }
}

void ParseAttribute(std::string_view attr, SdpMedium& m) {
  const size_t colon = attr.find(':');
  const std::string_view name = attr.substr(0, colon);
  const std::string_view value = colon == std::string_view::npos ? std::string_view() : attr.substr(colon + 1);
  // The lengths must be equal before the comparison, because name is not null-terminated and
  // strncasecmp over its length alone would accept "fmt" as "fmtp".
  auto is = [&](const char* n) { return name.size() == strlen(n) && strncasecmp(name.data(), n, name.size()) == 0; };
  if (is("rtpmap")) {
    ParseRtpmap(value, m);
  } else if (is("fmtp")) {
    ParseFmtp(value, m);
  } else if (is("x-dimensions")) {
    const std::vector<int64_t> v = ReadIntList(value);
    // Both sides must be usable, otherwise the size found earlier stays; width and height are
    // never set singly.
    if (v.size() >= 2 && ClampDimension(v[0]) && ClampDimension(v[1])) {
      m.width = ClampDimension(v[0]);
      m.height = ClampDimension(v[1]);
    }
  } else if (is("cliprect")) {
    // top,left,bottom,right
    const std::vector<int64_t> v = ReadIntList(value);
    // "0,0,480,640" gives width 640 - 0 and height 480 - 0. The list values have at most 32-bit
    // magnitudes, so the 64-bit differences cannot overflow.
    if (v.size() >= 4 && ClampDimension(v[3] - v[1]) && ClampDimension(v[2] - v[0])) {
      m.width = ClampDimension(v[3] - v[1]);
      m.height = ClampDimension(v[2] - v[0]);
    }
  } else if (is("framerate") || is("x-framerate")) {
    m.frameRate = ReadFrameRate(value);
  } else if (is("control")) {
    m.control.assign(Trim(value));
  }
}

// "video 0 RTP/AVP 96 97": medium, port, protocol, formats.
SdpMedium ParseMediaLine(std::string_view value) {
  SdpMedium m;
  std::vector<std::string_view> words;
  while (!value.empty()) {
    value = Trim(value);
    const size_t sp = value.find_first_of(" \t");
    if (!value.empty()) words.push_back(value.substr(0, sp));
    value = sp == std::string_view::npos ? std::string_view() : value.substr(sp);
  }
  if (!words.empty()) m.medium.assign(words[0]);
  if (words.size() >= 4) {
    std::string_view f = words[3];
    uint32_t pt = 0;
    // The whole word must be a number, which f.empty() checks after the read, and RTP payload
    // types have 7 bits. "video 0 RTP/AVP 96 97" gives 96; a format such as "webrtc-datachannel"
    // leaves -1.
    if (ReadUint(f, &pt) && f.empty() && pt <= 127) m.payloadType = static_cast<int32_t>(pt);
  }
  if (m.medium == "audio") m.channels = 1;
  // Runs before any a-line of this medium is read, so an rtpmap can still override the static
  // values.
  ApplyStaticPayload(m);
  return m;
}

bool DecodeBase64(std::string_view text, std::vector<uint8_t>* out) {
  text = Trim(text);
  // The size limit also keeps the buffer size well inside the int that the decoder takes.
  if (text.empty() || text.size() > 65536) return false;
  // The decoder reads up to a terminating null, which a view into a longer list does not have.
  const std::string s(text);
  std::vector<uint8_t> buf(AV_BASE64_DECODE_SIZE(s.size()) + 1);
  const int n = av_base64_decode(buf.data(), s.c_str(), static_cast<int>(buf.size()));
  if (n <= 0) return false;
  buf.resize(static_cast<size_t>(n));
  *out = std::move(buf);
  return true;
}

void AppendBase64List(std::string_view list, std::vector<std::vector<uint8_t>>* out) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::vector<uint8_t> unit;
    // An entry that is empty or does not decode is dropped alone; the entries after it are still
    // read.
    if (DecodeBase64(list.substr(0, comma), &unit)) out->push_back(std::move(unit));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

// The first parameter of that name wins. The comparison is exact, which works because ParseFmtp
// stored the names in lower case. The view points into this medium and is valid only as long as
// its fmtp list is unchanged.
std::string_view SdpMedium::Fmtp(std::string_view name) const {
  for (const auto& [n, v] : fmtp)
    if (n == name) return v;
  return {};
}

std::vector<SdpMedium> ParseSdp(std::string_view text) {
  std::vector<SdpMedium> media;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    const std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      media.push_back(ParseMediaLine(value));
    } else if (line[0] == 'a' && !media.empty()) {
      // An attribute belongs to the m-line above it, so those that come before the first m-line
      // have no medium and are skipped.
      ParseAttribute(value, media.back());
    }
  }
  return media;
}

std::vector<std::vector<uint8_t>> SdpParameterSets(const SdpMedium& medium) {
  std::vector<std::vector<uint8_t>> units;
  // An absent parameter yields an empty list that adds nothing, so H.264 and H.265 media can share
  // these calls without a codec check.
  AppendBase64List(medium.Fmtp("sprop-vps"), &units);
  AppendBase64List(medium.Fmtp("sprop-sps"), &units);
  AppendBase64List(medium.Fmtp("sprop-pps"), &units);
  AppendBase64List(medium.Fmtp("sprop-parameter-sets"), &units);
  return units;
}

std::vector<int> MatchSdpMedia(const std::vector<SdpMedium>& media, const std::vector<std::string>& streamMedia) {
  std::vector<int> out(streamMedia.size(), -1);
  // First m-line still free for matching. Media video, application, audio with streams video,
  // audio give 0 and 2. A stream without a match leaves next where it is, so the streams after it
  // can still find theirs.
  size_t next = 0;
  for (size_t s = 0; s < streamMedia.size(); ++s) {
    for (size_t m = next; m < media.size(); ++m) {
      if (media[m].medium == streamMedia[s]) {
        out[s] = static_cast<int>(m);
        next = m + 1;
        break;
      }
    }
  }
  return out;
}
