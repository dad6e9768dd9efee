/*
 * Checks a configuration against the tables kFieldOptions and kProtocols, so an entry added there
 * is checked and named in the errors without a change here.
 */
#include "desktop/headless/config_fields.h"

#include <algorithm>

namespace dovetun {

Result<> CheckRequiredFields(const ProxyConfig& config) {
  std::string missing;
  for (const FieldOption& field : kFieldOptions) {
    if (!field.required || !(config.*field.field).empty()) continue;
    // Collects all missing fields before failing, so the user can supply them in one go.
    missing += missing.empty() ? "--" : ", --";
    missing += field.option;
  }
  if (!missing.empty()) return Fail("missing required option " + missing);
  return {};
}

Result<> CheckProtocol(std::string_view proto) {
  if (std::ranges::find(kProtocols, proto) != std::end(kProtocols)) return {};
  std::string choices;
  for (std::string_view choice : kProtocols) {
    choices += choices.empty() ? "" : ", ";
    choices += choice;
  }
  return Fail("--proto must be one of " + choices);
}

}  // namespace dovetun
