#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace dovetun {

// Returns an error for an operating system error code (errno on POSIX, a Windows error code on
// Windows) whose text is the system's own message for it, and whose code is that code in the
// system category.
Error OsError(int code);

// Returns OsError(code) wrapped as "<what>: <system message>".
Error OsError(std::string_view what, int code);

// Returns the text of an error from the socket layer or the system: for a system error on
// Windows OsError's text (the system's message in US English where it has one), otherwise the
// code's own message.
std::string ErrorCodeText(std::error_code code);

}  // namespace dovetun
