/*
 * Runs a TCP echo service on one thread: the accept loop and all echo coroutines share a single
 * event loop. The listening socket is set up first, then its port is announced, and the loop runs
 * on the calling thread.
 */
#include "bench/echo_service.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>

#include "test_relay_server/test_net.h"

namespace dovetun::bench {
namespace {

using asio::experimental::as_tuple;
using asio::ip::tcp;

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
    // Out of descriptors and the like: go on with the next connection.
    if (error) continue;
    // Passing error keeps a failed option from throwing out of the accept loop.
    socket.set_option(tcp::no_delay(true), error);
    asio::co_spawn(acceptor.get_executor(), testing::EchoUntilClosed(std::move(socket)),
                   asio::detached);
  }
}

}  // namespace

int RunEchoService(const std::string& host, unsigned short port) {
  asio::io_context io(1);
  tcp::endpoint endpoint(asio::ip::make_address(host), port);
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(4096);
  std::printf("port=%u\n", acceptor.local_endpoint().port());
  // A piped stdout is buffered, and io.run() would hold back the port line from a waiting reader.
  std::fflush(stdout);
  asio::co_spawn(io, acceptLoop(acceptor), asio::detached);
  io.run();
  return 0;
}

}  // namespace dovetun::bench
