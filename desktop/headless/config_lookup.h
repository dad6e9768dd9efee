#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "desktop/store/proxy_config.h"

namespace dovetun {

// Returns the index of the configuration that nameOrId names: the first record with that id,
// else the one record with that name. Fails with "no configuration has the name or id "x"", or,
// when several records have the name, with "the name "x" matches 2 configurations: <id> (<server>),
// <id>
// (<server>); give an id".
Result<std::size_t> FindConfig(const std::vector<ProxyConfig>& configs, std::string_view nameOrId);

}  // namespace dovetun
