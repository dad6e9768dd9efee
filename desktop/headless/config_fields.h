#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "desktop/store/proxy_config.h"

namespace dovetun {

// A text field of a configuration that add and edit set from an option of the same name.
struct FieldOption {
  std::string_view option;
  std::string ProxyConfig::*field;
  bool required;  // the dialog does not save while it is empty (spaces count as filled)
};

// The dialog's text fields, in its order. The key and the auto-connect box are switches.
inline const FieldOption kFieldOptions[] = {
    {"name", &ProxyConfig::Name, true},
    {"server-addr", &ProxyConfig::ServerAddr, true},
    {"tunnel-addr", &ProxyConfig::TunnelAddr, true},
    {"local-addr", &ProxyConfig::LocalAddr, true},
    {"subdomain", &ProxyConfig::Subdomain, true},
    {"proto", &ProxyConfig::Proto, false},
    {"proxy-port", &ProxyConfig::ProxyPort, false},
};

// The protocol choices the dialog offers.
inline constexpr std::string_view kProtocols[] = {"http", "tcp", "udp", "tcp+udp"};

// What a new configuration holds where no option sets it, as in the dialog opened for adding.
inline constexpr std::string_view kDefaultTunnelPort = "7001";
inline constexpr std::string_view kDefaultProtocol = "http";

// Fails with "missing required option --name, --subdomain" (every empty required field).
Result<> CheckRequiredFields(const ProxyConfig& config);
// Fails with "--proto must be one of http, tcp, udp, tcp+udp".
Result<> CheckProtocol(std::string_view proto);

// Fails with "--server-addr: invalid port 108437" when the value of a server, tunnel or local
// address option ends in a port of digits above 65535 (the tunnel address may be a port alone);
// other options pass.
Result<> CheckAddressPort(std::string_view option, std::string_view value);

}  // namespace dovetun
