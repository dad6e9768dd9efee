#pragma once

#include <asio/ip/tcp.hpp>

namespace dovetun {

// Turns on no-delay and keep-alive probes: the first after 15 s of silence, then every 15 s,
// 9 probes where the system lets the count be set. Failures are ignored.
void SetTcpOptions(asio::ip::tcp::socket& socket);

}  // namespace dovetun
