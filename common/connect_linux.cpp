#include "common/connect.h"

// A loopback or LAN peer often answers within the connect call itself; asking once more at once
// then finds the connection made, without a round through the event loop.
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

namespace dovetun {

namespace {

std::error_code lastError() { return {errno, asio::error::get_system_category()}; }

// connect(2) on a non-blocking socket: no error once connected, would_block while in progress.
std::error_code connectOnce(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& peer) {
  for (;;) {
    if (::connect(socket.native_handle(), peer.data(), static_cast<socklen_t>(peer.size())) == 0 ||
        errno == EISCONN) {
      return {};
    }
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS || errno == EALREADY) return asio::error::would_block;
    return lastError();
  }
}

}  // namespace

std::error_code StartConnect(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& peer) {
  std::error_code error;
  socket.native_non_blocking(true, error);
  if (error) return error;
  error = connectOnce(socket, peer);
  if (error != asio::error::would_block) return error;
  return connectOnce(socket, peer);
}

asio::awaitable<std::error_code> FinishConnect(asio::ip::tcp::socket& socket,
                                               const asio::ip::tcp::endpoint& peer) {
  for (;;) {
    auto [error] = co_await socket.async_wait(asio::socket_base::wait_write,
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return error;
    // Writable means the attempt has ended; connecting again reports how.
    error = connectOnce(socket, peer);
    if (error != asio::error::would_block) co_return error;
  }
}

}  // namespace dovetun
