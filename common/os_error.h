#pragma once

#include <string_view>

#include "common/error.h"

namespace dovetun {

// Returns an error for an operating system error code (errno on POSIX, a Windows error code on
// Windows) whose text is the system's own message for it, and whose code is that code in the
// system category.
Error OsError(int code);

// Returns OsError(code) wrapped as "<what>: <system message>".
Error OsError(std::string_view what, int code);

}  // namespace dovetun
