#pragma once

#include <string>
#include <utility>

#include "client/client.h"
#include "desktop/store/proxy_config.h"

namespace dovetun {

// The tunnel client's fields for a run of config with the plain key auth.
inline ClientFields ClientFieldsOf(const ProxyConfig& config, std::string auth) {
  return {
      .serverAddr = config.ServerAddr,
      .tunnelAddr = config.TunnelAddr,
      .localAddr = config.LocalAddr,
      .subdomain = config.Subdomain,
      .proto = config.Proto,
      .proxyPort = config.ProxyPort,
      .auth = std::move(auth),
  };
}

}  // namespace dovetun
