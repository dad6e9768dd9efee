#pragma once

#include <string>
#include <string_view>

#include "desktop/store/proxy_config.h"

namespace dovetun {

// One member of a record, under the key that the configuration file and the page both use.
// Exactly one of text and flag is set.
struct RecordField {
  std::string_view key;
  std::string ProxyConfig::*text = nullptr;
  bool ProxyConfig::*flag = nullptr;
};

// The record's members in the file's key order. The file form, the page's form and the reader
// are all driven by this table. auth and error_msg have rules of their own: see FormatConfigs.
inline constexpr RecordField kRecordFields[] = {
    {"id", &ProxyConfig::ID},
    {"name", &ProxyConfig::Name},
    {"server_addr", &ProxyConfig::ServerAddr},
    {"tunnel_addr", &ProxyConfig::TunnelAddr},
    {"local_addr", &ProxyConfig::LocalAddr},
    {"subdomain", &ProxyConfig::Subdomain},
    {"proto", &ProxyConfig::Proto},
    {"proxy_port", &ProxyConfig::ProxyPort},
    {"auth", &ProxyConfig::Auth},
    {"auto_start", nullptr, &ProxyConfig::AutoStart},
    {"reconnect", nullptr, &ProxyConfig::Reconnect},
    {"status", &ProxyConfig::Status},
    {"error_msg", &ProxyConfig::ErrorMsg},
};

// Whether a record's field is left out of its written forms: error_msg while it is empty, and
// reconnect while it is off (so files of configurations that never set it stay as they were, and
// older copies of the program read them alike).
inline bool LeftOutWhenWritten(const RecordField& field, const ProxyConfig& config) {
  return (field.text == &ProxyConfig::ErrorMsg && config.ErrorMsg.empty()) ||
         (field.flag == &ProxyConfig::Reconnect && !config.Reconnect);
}

}  // namespace dovetun
