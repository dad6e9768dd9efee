#pragma once

#include <string>
#include <utility>

namespace dovetun {

// One tunnel configuration, its fields in the order of the file's keys. The fields keep the
// record's own names (the page and the file spell them so), hence their capitals.
struct ProxyConfig {
  std::string ID{};          // id
  std::string Name{};        // name
  std::string ServerAddr{};  // server_addr
  std::string TunnelAddr{};  // tunnel_addr
  std::string LocalAddr{};   // local_addr
  std::string Subdomain{};   // subdomain
  std::string Proto{};       // proto
  std::string ProxyPort{};   // proxy_port
  std::string Auth{};        // auth: always the plain key in memory
  bool AutoStart = false;    // auto_start
  bool Reconnect = false;    // reconnect: left out of the written forms when false
  std::string Status{};      // status: one of the kStatus texts below
  std::string ErrorMsg{};    // error_msg: left out of the JSON form when empty

  // The protected form of Auth, as the file holds it; saves write it as it stands, so a save
  // never waits for the keyring. Empty when the key is empty or not protected yet. When the
  // file's key could not be turned back (a file from another account or machine), it is kept
  // here unchanged and Auth is empty. Never part of the page's form. See UsableAuth in
  // config_manager.h.
  std::string ProtectedAuth{};

  // Listed only, never stored: for a run in status reconnecting, the seconds until its next try.
  int NextTryIn = -1;

  bool operator==(const ProxyConfig&) const = default;
};

// The eight fields a user edits, as the page's dialog gives them (named as in ProxyConfig). Here
// and in ProxyConfig the members say {} so that a designated initializer may leave some out.
struct EditedFields {
  std::string Name{};
  std::string ServerAddr{};
  std::string TunnelAddr{};
  std::string LocalAddr{};
  std::string Subdomain{};
  std::string Proto{};
  std::string ProxyPort{};
  std::string Auth{};
};

// Returns the edited fields of config.
inline EditedFields EditedFieldsOf(const ProxyConfig& config) {
  return {.Name = config.Name,
          .ServerAddr = config.ServerAddr,
          .TunnelAddr = config.TunnelAddr,
          .LocalAddr = config.LocalAddr,
          .Subdomain = config.Subdomain,
          .Proto = config.Proto,
          .ProxyPort = config.ProxyPort,
          .Auth = config.Auth};
}

// Sets the edited fields of config; the others stay as they are.
inline void SetEditedFields(ProxyConfig& config, EditedFields fields) {
  config.Name = std::move(fields.Name);
  config.ServerAddr = std::move(fields.ServerAddr);
  config.TunnelAddr = std::move(fields.TunnelAddr);
  config.LocalAddr = std::move(fields.LocalAddr);
  config.Subdomain = std::move(fields.Subdomain);
  config.Proto = std::move(fields.Proto);
  config.ProxyPort = std::move(fields.ProxyPort);
  config.Auth = std::move(fields.Auth);
}

inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusStopped = "stopped";
// Listed only, never stored: an auto-connect waiting for the network.
inline constexpr const char* kStatusWaiting = "waiting";
// Listed only, never stored: a run flagged to reconnect that dropped and waits for its next try.
inline constexpr const char* kStatusReconnecting = "reconnecting";

}  // namespace dovetun
