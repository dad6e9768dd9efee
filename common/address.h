#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace dovetun {

// Splits "host:port" at its last colon; the brackets of "[v6]:port" are removed. Fails when
// there is no port, or when an unbracketed host holds a colon or the brackets are unbalanced.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// Joins host and port with a colon, putting an IPv6 host (one that holds a colon) in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace dovetun
