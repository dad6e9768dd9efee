#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace dovetun {

// Reads an auth key: on a terminal after prompt (on standard error) without echoing what is
// typed, otherwise one line of standard input; the line end is not part of the key, and an empty
// line is an empty key. Fails with "no key on standard input" at the end of input before any
// character, or with the system's error.
Result<std::string> ReadKey(std::string_view prompt);

}  // namespace dovetun
