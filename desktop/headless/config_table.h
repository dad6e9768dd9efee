#pragma once

#include <string>
#include <vector>

#include "desktop/store/proxy_config.h"

namespace dovetun {

// Formats the configurations as a table for a terminal, one line each under a heading: name, id,
// server, local address, protocol, public port (the subdomain when no port is set) and
// auto-connect. Never shows a key. Control characters in values are shown as "?", and columns
// are padded by the width a terminal gives each character (two for East Asian wide ones).
std::string FormatConfigTable(const std::vector<ProxyConfig>& configs);

}  // namespace dovetun
