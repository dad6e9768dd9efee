#pragma once

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>

namespace dovetun {

// Writes what the socket takes at once, without waiting, and returns the count; 0 when it took
// nothing or failed (a write through the event loop then finds the failure), and always 0 where
// the system offers no such write. Saves a write that fits the socket's buffer a round through
// the event loop.
std::size_t SendNow(asio::ip::tcp::socket& socket, asio::const_buffer bytes);

}  // namespace dovetun
