/*
 * Turns the id or name a user typed into an index in the list. Ids are searched first, and names
 * only when no id matches. A text that fits several records is never settled by picking one: the
 * error lists the candidates with what can tell them apart.
 */
#include "desktop/headless/config_lookup.h"

#include <string>

#include "desktop/headless/logged_name.h"

namespace dovetun {
namespace {

// The member pointer selects the field, so one scan serves ids and names. Matches are exact,
// including case, and come in file order.
std::vector<std::size_t> indexesWhere(const std::vector<ProxyConfig>& configs,
                                      std::string_view value, std::string ProxyConfig::*field) {
  std::vector<std::size_t> found;
  for (std::size_t index = 0; index < configs.size(); ++index) {
    if (configs[index].*field == value) found.push_back(index);
  }
  return found;
}

// "#1 alpha (1.2.3.4:7000), #3 beta (5.6.7.8:7000)": each record's place in the file, its name
// and its server.
std::string places(const std::vector<ProxyConfig>& configs, const std::vector<std::size_t>& at) {
  std::string text;
  for (std::size_t index : at) {
    text += text.empty() ? "" : ", ";
    // Places count from 1, so index 2 is written as "#3".
    text += "#" + std::to_string(index + 1) + " " + LoggedName(configs[index].Name) + " (" +
            LoggedName(configs[index].ServerAddr) + ")";
  }
  return text;
}

}  // namespace

Result<std::size_t> FindConfig(const std::vector<ProxyConfig>& configs, std::string_view nameOrId) {
  std::string quoted = "\"" + LoggedName(nameOrId) + "\"";
  std::vector<std::size_t> withId = indexesWhere(configs, nameOrId, &ProxyConfig::ID);
  // A single id match wins even when another record has the same text as its name.
  if (withId.size() == 1) return withId.front();
  // Listing ids would not help here, as they are equal, so places, names and servers are given.
  if (withId.size() > 1) {
    return Fail("the id " + quoted + " is shared by " + std::to_string(withId.size()) +
                " configurations: " + places(configs, withId) +
                "; give a name that only one of them has");
  }
  std::vector<std::size_t> named = indexesWhere(configs, nameOrId, &ProxyConfig::Name);
  if (named.empty()) return Fail("no configuration has the name or id " + quoted);
  if (named.size() == 1) return named.front();
  std::string ids;
  for (std::size_t index : named) {
    ids += ids.empty() ? "" : ", ";
    ids += LoggedName(configs[index].ID) + " (" + LoggedName(configs[index].ServerAddr) + ")";
  }
  return Fail("the name " + quoted + " matches " + std::to_string(named.size()) +
              " configurations: " + ids + "; give an id");
}

}  // namespace dovetun
