#pragma once

#include <string>
#include <utility>

#include "client/client.h"
#include "desktop/store/proxy_config.h"

namespace dovetun {

// The tunnel client's fields for a run of config with the plain key auth; its log lines also go
// to logCopy (RunLogFor the configuration's id, for a run).
inline ClientFields ClientFieldsOf(const ProxyConfig& config, std::string auth,
                                   LogCopyPtr logCopy = nullptr) {
  return {
      .serverAddr = config.ServerAddr,
      .tunnelAddr = config.TunnelAddr,
      .localAddr = config.LocalAddr,
      .subdomain = config.Subdomain,
      .proto = config.Proto,
      .proxyPort = config.ProxyPort,
      .auth = std::move(auth),
      .logCopy = std::move(logCopy),
  };
}

}  // namespace dovetun
