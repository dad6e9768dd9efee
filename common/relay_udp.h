#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "common/datagram_conn.h"
#include "common/stream_conn.h"

namespace dovetun {

// The largest datagram carried in one piece; each direction of a relay has one buffer this big.
inline constexpr std::size_t kMaxDatagramSize = 65535;

// Relays between a tunnel and a connected UDP socket, both on the calling task's executor: each
// read from the tunnel leaves as one datagram, each datagram received is written to the tunnel
// as bare bytes. The first direction to end closes the tunnel, then the socket, which ends the
// other direction at once. Returns when both have ended; errors are not reported.
asio::awaitable<void> RelayUDP(std::shared_ptr<StreamConn> tunnel,
                               std::shared_ptr<DatagramConn> datagrams);

}  // namespace dovetun
