#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <system_error>

namespace dovetun {

// Starts connecting an open socket. Returns no error once it is connected, would_block while the
// connection is still being set up (FinishConnect completes it), or the failure.
std::error_code StartConnect(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& peer);

// Completes a connection StartConnect left in progress; returns the failure, if any.
asio::awaitable<std::error_code> FinishConnect(asio::ip::tcp::socket& socket,
                                               const asio::ip::tcp::endpoint& peer);

}  // namespace dovetun
