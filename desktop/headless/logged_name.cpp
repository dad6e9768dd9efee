/*
 * Copies text one UTF-8 sequence at a time and replaces the unprintable ones with \xNN for each of
 * their bytes, so an escape byte becomes \x1b and U+0085 becomes \xc2\x85.
 */
#include "desktop/headless/logged_name.h"

#include <algorithm>
#include <cstddef>

#include "desktop/store/utf8.h"

namespace dovetun {
namespace {

void appendEscaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char character : bytes) {
    auto byte = static_cast<unsigned char>(character);
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
}

}  // namespace

std::string LoggedName(std::string_view text) {
  std::string logged;
  logged.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = Utf8SequenceLength(text);
    // A length of 0 marks ill-formed input; taking one byte then keeps the loop advancing, and
    // decoding resumes at the next byte.
    std::string_view sequence = text.substr(0, std::max<std::size_t>(length, 1));
    auto first = static_cast<unsigned char>(sequence[0]);
    // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F.
    bool c1 = length == 2 && first == 0xC2 && static_cast<unsigned char>(sequence[1]) < 0xA0;
    if (length == 0 || first < 0x20 || first == 0x7F || c1) {
      appendEscaped(logged, sequence);
    } else {
      logged += sequence;
    }
    text.remove_prefix(sequence.size());
  }
  return logged;
}

}  // namespace dovetun
