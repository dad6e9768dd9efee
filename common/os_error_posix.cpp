/*
 * Turns errno values into errors, keeping the code beside the system's message so callers can
 * still compare it.
 */
#include "common/os_error.h"

#include <system_error>

namespace dovetun {

Error OsError(int code) {
  std::error_code errorCode(code, std::system_category());
  return Error(errorCode.message(), errorCode);
}

Error OsError(std::string_view what, int code) { return Error::Wrap(what, OsError(code)); }

std::string ErrorCodeText(std::error_code code) { return code.message(); }

}  // namespace dovetun
