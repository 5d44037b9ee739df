#include "Utf8Text.h"

#include <cstdint>

namespace cachectl {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Sequence {
  size_t Needed;   // the bytes its lead byte calls for; 0 for a byte no sequence starts with
  size_t Matched;  // the bytes at hand that fit it, at least 1
};

// The sequence at Text[At]. The second byte's range is narrower after E0, ED, F0 and F4: that
// refuses overlong forms, surrogates and code points above U+10FFFF.
Sequence SequenceAt(std::string_view Text, size_t At) {
  const uint8_t Lead = static_cast<uint8_t>(Text[At]);
  if (Lead < 0x80) return {1, 1};
  Sequence Found{0, 1};
  uint8_t Low = 0x80, High = 0xBF;
  if (Lead >= 0xC2 && Lead <= 0xDF) {
    Found.Needed = 2;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Found.Needed = 3;
    if (Lead == 0xE0) Low = 0xA0;
    if (Lead == 0xED) High = 0x9F;
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Found.Needed = 4;
    if (Lead == 0xF0) Low = 0x90;
    if (Lead == 0xF4) High = 0x8F;
  } else {
    return Found;
  }
  while (Found.Matched < Found.Needed && At + Found.Matched < Text.size()) {
    const uint8_t Next = static_cast<uint8_t>(Text[At + Found.Matched]);
    if (Next < (Found.Matched == 1 ? Low : 0x80) || Next > (Found.Matched == 1 ? High : 0xBF)) break;
    ++Found.Matched;
  }
  return Found;
}

}  // namespace

std::string ValidUtf8(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (size_t At = 0; At < Text.size();) {
    const Sequence Found = SequenceAt(Text, At);
    // An ill-formed sequence: one replacement for the bytes that could have begun a character.
    Out.append(Found.Matched == Found.Needed ? Text.substr(At, Found.Matched) : kReplacement);
    At += Found.Matched;
  }
  return Out;
}

}  // namespace cachectl
