#include "desktop/headless/config_fields.h"

#include <algorithm>

#include "common/address.h"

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

Result<> CheckAddressPort(std::string_view option, std::string_view value) {
  if (option != "server-addr" && option != "tunnel-addr" && option != "local-addr") return {};
  std::size_t colon = value.rfind(':');
  std::string_view port = colon == std::string_view::npos ? value : value.substr(colon + 1);
  if (PortOutOfRange(port)) {
    return Fail("--" + std::string(option) + ": invalid port " + std::string(port));
  }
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
