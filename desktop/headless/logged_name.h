#pragma once

#include <string>
#include <string_view>

namespace dovetun {

// Returns a text from the configuration file (a name, an id, an address) as it may be written to
// a terminal or the journal: control characters (C0, DEL, C1) and bytes of ill-formed UTF-8 as
// \xNN, as the log writes a server's text; every other character, non-ASCII ones included, as
// it is, so a name typed in the window reads the same in the log.
std::string LoggedName(std::string_view text);

}  // namespace dovetun
