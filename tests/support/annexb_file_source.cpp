/*
 * Splits an Annex B byte stream into access units and extracts the parameter sets of the first key
 * picture. Nals finds the start codes, Type reads the type behind each, and SplitAnnexB groups the
 * units into pictures. ParameterSetsHex scans a finished access unit again with the same helpers,
 * up to its first slice.
 */
#include "tests/support/annexb_file_source.h"

#include <cstdint>
#include <cstdio>

namespace brisca::test {
namespace {

struct Nal {
  size_t start;  // of its start code
  size_t payload;
  size_t end;
};

std::vector<Nal> Nals(const std::string& s) {
  std::vector<Nal> out;
  size_t i = 0;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      // A zero ahead of 00 00 01 belongs to this start code: for 00 00 00 01 at offset 0 the match
      // is at 1, start is 0 and payload is 4.
      const size_t start = i > 0 && s[i - 1] == 0 ? i - 1 : i;
      if (!out.empty()) out.back().end = start;
      // The end is provisional: the next start code pulls it back, and the last unit keeps the end
      // of the string.
      out.push_back({start, i + 3, s.size()});
      i += 3;
    } else {
      ++i;
    }
  }
  return out;
}

int Type(const std::string& s, const Nal& n, bool h265) {
  // A start code with nothing behind it gets -1, which none of the type tests below accept.
  if (n.payload >= s.size()) return -1;
  const auto b = static_cast<uint8_t>(s[n.payload]);
  // For example, 0x65 gives type 5 in H.264 and 0x26 gives type 19 in H.265, both key pictures.
  return h265 ? (b >> 1) & 0x3f : b & 0x1f;
}

bool IsVcl(int type, bool h265) { return h265 ? type >= 0 && type <= 31 : type >= 1 && type <= 5; }
bool IsKey(int type, bool h265) { return h265 ? type >= 16 && type <= 23 : type == 5; }
// End of sequence or stream, filler, suffix SEI.
bool IsTrailing(int type, bool h265) { return h265 ? type == 36 || type == 37 || type == 38 || type == 40 : type >= 10 && type <= 12; }
bool IsParameterSet(int type, bool h265) { return h265 ? type >= 32 && type <= 34 : type == 7 || type == 8; }

// The first slice of a picture: first_mb_in_slice 0 (H.264) or first_slice_segment_in_pic_flag.
bool FirstSlice(const std::string& s, const Nal& n, bool h265) {
  // Skips the one-byte H.264 or two-byte H.265 header. In H.264 the field is Exp-Golomb coded,
  // where a leading 1 bit means 0.
  const size_t at = n.payload + (h265 ? 2 : 1);
  return at < n.end && (static_cast<uint8_t>(s[at]) & 0x80) != 0;
}

}  // namespace

std::vector<AnnexBUnit> SplitAnnexB(const std::string& stream, bool h265) {
  std::vector<AnnexBUnit> out;
  size_t prefix = std::string::npos;  // start of the units waiting for the next picture
  size_t openStart = 0;
  bool open = false, key = false;
  const auto close = [&](size_t at) {
    out.push_back({stream.substr(openStart, at - openStart), key});
    open = key = false;
  };
  for (const Nal& n : Nals(stream)) {
    const int type = Type(stream, n, h265);
    if (!IsVcl(type, h265)) {
      if (IsTrailing(type, h265)) continue;  // stays with the picture before it
      // A unit that precedes a picture ends the open one and begins the prefix of the next.
      if (open) close(n.start);
      if (prefix == std::string::npos) prefix = n.start;
      continue;
    }
    if (open && FirstSlice(stream, n, h265)) close(n.start);
    if (!open) {
      openStart = prefix != std::string::npos ? prefix : n.start;
      prefix = std::string::npos;
      open = true;
    }
    key = key || IsKey(type, h265);
  }
  // Units still waiting in prefix have no picture to join and are dropped.
  if (open) close(stream.size());
  return out;
}

std::string ParameterSetsHex(const std::vector<AnnexBUnit>& units, bool h265) {
  for (const AnnexBUnit& u : units) {
    if (!u.key) continue;
    std::string hex;
    for (const Nal& n : Nals(u.data)) {
      const int type = Type(u.data, n, h265);
      if (IsVcl(type, h265)) break;
      if (!IsParameterSet(type, h265)) continue;
      for (size_t i = n.start; i < n.end; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", static_cast<uint8_t>(u.data[i]));
        hex += b;
      }
    }
    return hex;
  }
  return {};
}

}  // namespace brisca::test
