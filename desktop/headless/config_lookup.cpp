#include "desktop/headless/config_lookup.h"

#include <string>

namespace dovetun {

Result<std::size_t> FindConfig(const std::vector<ProxyConfig>& configs, std::string_view nameOrId) {
  for (std::size_t index = 0; index < configs.size(); ++index) {
    if (configs[index].ID == nameOrId) return index;
  }
  std::vector<std::size_t> named;
  for (std::size_t index = 0; index < configs.size(); ++index) {
    if (configs[index].Name == nameOrId) named.push_back(index);
  }
  std::string quoted = "\"" + std::string(nameOrId) + "\"";
  if (named.empty()) return Fail("no configuration has the name or id " + quoted);
  if (named.size() == 1) return named.front();
  std::string ids;
  for (std::size_t index : named) {
    ids += ids.empty() ? "" : ", ";
    ids += configs[index].ID + " (" + configs[index].ServerAddr + ")";
  }
  return Fail("the name " + quoted + " matches " + std::to_string(named.size()) +
              " configurations: " + ids + "; give an id");
}

}  // namespace dovetun
