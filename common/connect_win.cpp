#include "common/connect.h"

// Elsewhere the event loop's own connect does the whole job.
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace dovetun {

std::error_code StartConnect(asio::ip::tcp::socket&, const asio::ip::tcp::endpoint&) {
  return asio::error::would_block;
}

asio::awaitable<std::error_code> FinishConnect(asio::ip::tcp::socket& socket,
                                               const asio::ip::tcp::endpoint& peer) {
  auto [error] =
      co_await socket.async_connect(peer, asio::experimental::as_tuple(asio::use_awaitable));
  co_return error;
}

}  // namespace dovetun
