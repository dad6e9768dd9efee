#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace dovetun {

// Returns the next byte of the input, nothing at its end, or the read's failure.
using ByteReader = std::function<Result<std::optional<char>>()>;

// Reads a key up to a line end or the end of input, a byte at a time so nothing after the line is
// taken from a shared input. The line end (with a carriage return before it) is not part of the
// key. Fails with "no key on standard input" at the end of input before any byte, and with "key
// longer than 4096 bytes" (kMaxKeyBytes) as soon as the line is, reading no further.
Result<std::string> ReadKeyLine(const ByteReader& readByte);

}  // namespace dovetun
