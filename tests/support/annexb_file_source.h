// Video access units read from an Annex B H.264 or H.265 file, one per call, looped: what a
// fake device sends from a file. Parameter sets, delimiters and SEI stay with the picture they
// precede; a key frame is an IDR (H.264) or IRAP (H.265) picture.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace brisca::test {

struct AnnexBUnit {
  std::string data;  // with its start codes
  bool key = false;
};

// The access units of a whole stream; empty when it holds no picture.
std::vector<AnnexBUnit> SplitAnnexB(const std::string& stream, bool h265);

// The parameter sets in front of the first key picture, as lower-case hex (empty when none).
std::string ParameterSetsHex(const std::vector<AnnexBUnit>& units, bool h265);

}  // namespace brisca::test
