/*
 * Checks and repairs UTF-8 one sequence at a time: the lead byte decides the length and the range
 * of the second byte, and the repair loop copies or replaces by that answer.
 */
#include "desktop/store/utf8.h"

namespace dovetun {
namespace {

// An index past the end counts as out of range, so a sequence cut short by the end of text is
// ill-formed.
bool inRange(std::string_view text, std::size_t index, unsigned char low, unsigned char high) {
  if (index >= text.size()) return false;
  auto byte = static_cast<unsigned char>(text[index]);
  return byte >= low && byte <= high;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text) {
  auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  // C0 and C1 could only start overlong forms of ASCII, so they end up at the final return 0, as
  // stray continuation bytes do.
  if (lead >= 0xC2 && lead <= 0xDF) return inRange(text, 1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return inRange(text, 1, low, high) && inRange(text, 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // The second byte's range excludes overlong forms (F0) and values above U+10FFFF (F4).
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return inRange(text, 1, low, high) && inRange(text, 2, 0x80, 0xBF) &&
                   inRange(text, 3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = Utf8SequenceLength(text);
    if (length == 0) {
      result += kReplacementCharacter;
      // Skips a single byte, since the next one may start a valid sequence: E2 82 41 gives two
      // replacement characters, then "A".
      length = 1;
    } else {
      result += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return result;
}

}  // namespace dovetun
