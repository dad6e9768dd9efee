#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace dovetun {

// Splits "host:port" at its last colon; the brackets of "[v6]:port" are removed. Fails when
// there is no port, or when an unbracketed host holds a colon or the brackets are unbalanced, and
// with "invalid port" when a port of digits is above 65535.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// Returns whether port is a number of digits above 65535, which a lookup would take modulo 65536
// and so reach another port. A port name is not.
bool PortOutOfRange(std::string_view port);

// Joins host and port with a colon, putting an IPv6 host (one that holds a colon) in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace dovetun
