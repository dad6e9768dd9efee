#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dovetun {

// Returns the length of the well-formed UTF-8 sequence at the start of text (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 when it starts with an ill-formed
// byte. text must not be empty.
std::size_t Utf8SequenceLength(std::string_view text);

// The UTF-8 bytes of U+FFFD, the replacement character.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Returns text with each byte that does not belong to a well-formed sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace dovetun
