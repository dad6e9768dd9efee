#pragma once

#include <string>

namespace dovetun {

// One tunnel configuration, its fields in the order of the file's keys. The fields keep the
// record's own names (the page and the file spell them so), hence their capitals.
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

  // The protected form of Auth, as the file holds it; saves write it as it stands, so a save
  // never waits for the keyring. Empty when the key is empty or not protected yet. When the
  // file's key could not be turned back (a file from another account or machine), it is kept
  // here unchanged and Auth is empty. Never part of the page's form. See UsableAuth in
  // config_manager.h.
  std::string ProtectedAuth{};

  bool operator==(const ProxyConfig&) const = default;
};

using ProxyStatus = std::string;
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusStopped = "stopped";
// Listed only, never stored: an auto-connect waiting for the network.
inline constexpr const char* kStatusWaiting = "waiting";

}  // namespace dovetun
