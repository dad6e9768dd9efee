#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "desktop/store/proxy_config.h"

namespace dovetun {

// Returns the index of the one configuration that nameOrId names: the record with that id, else
// the record with that name. The caller acts on that index, not on the id, which a record copied
// by hand may share with another. Fails with "no configuration has the name or id "x"", with
// "the id "x" is shared by 2 configurations: #1 <name> (<server>), #3 <name> (<server>); give a
// name that only one of them has", or, when several records have the name, with "the name "x"
// matches 2 configurations: <id> (<server>), <id> (<server>); give an id". Texts from the file
// are written as LoggedName gives them.
Result<std::size_t> FindConfig(const std::vector<ProxyConfig>& configs, std::string_view nameOrId);

}  // namespace dovetun
