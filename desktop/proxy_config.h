#pragma once

#include <string>

namespace dovetun {

// One tunnel configuration, its fields in the order of the file's keys.
struct ProxyConfig {
  std::string ID;          // id
  std::string Name;        // name
  std::string ServerAddr;  // server_addr
  std::string TunnelAddr;  // tunnel_addr
  std::string LocalAddr;   // local_addr
  std::string Subdomain;   // subdomain
  std::string Proto;       // proto
  std::string ProxyPort;   // proxy_port
  std::string Auth;        // auth: always the plain key in memory
  bool AutoStart = false;  // auto_start
  std::string Status;      // status: a ProxyStatus
  std::string ErrorMsg;    // error_msg: left out of the JSON form when empty

  bool operator==(const ProxyConfig&) const = default;
};

using ProxyStatus = std::string;
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusStopped = "stopped";

}  // namespace dovetun
