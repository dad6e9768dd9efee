#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <memory>

#include "common/datagram_conn.h"
#include "common/stream_conn.h"
#include "common/traffic.h"

namespace dovetun {

// The largest datagram carried in one piece; each direction of a relay has one buffer this big.
inline constexpr std::size_t kMaxDatagramSize = 65535;

// Returns the most bytes one datagram to remote can carry: 65,507 over IPv4 (an IPv4-mapped
// IPv6 address included), 65,527 over IPv6.
std::size_t MaxDatagramPayload(const asio::ip::udp::endpoint& remote);

// Relays between a tunnel and a connected UDP socket, both on the calling task's executor: each
// read from the tunnel, of at most what one datagram to the socket's address can carry, leaves
// as one datagram, each datagram received is written to the tunnel
// as bare bytes. The first direction to end closes the tunnel, then the socket, which ends the
// other direction at once. Returns when both have ended; errors are not reported. With traffic,
// the bytes of the datagrams sent count as toLocal, those of the datagrams received as fromLocal.
asio::awaitable<void> RelayUDP(std::shared_ptr<StreamConn> tunnel,
                               std::shared_ptr<DatagramConn> datagrams,
                               std::shared_ptr<RelayTraffic> traffic = nullptr);

}  // namespace dovetun
