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

  // The file's protected auth text, kept unchanged when it could not be turned back into the
  // plain key (a file from another account or machine); Auth is then empty. Never part of the
  // page's form; the next save writes it back as it was. See UsableAuth in config_manager.h.
  std::string ProtectedAuth{};

  bool operator==(const ProxyConfig&) const = default;
};

using ProxyStatus = std::string;
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusStopped = "stopped";
// Listed only, never stored: an auto-connect waiting for the network.
inline constexpr const char* kStatusWaiting = "waiting";

}  // namespace dovetun
