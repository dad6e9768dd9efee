/*
 * ResolveUDP turns an address text into an endpoint, DialUDP opens a socket connected to it, and
 * the resulting object moves one datagram per call until Close. Socket errors come back as failed
 * results rather than exceptions.
 */
#include "common/datagram_conn.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/address.h"
#include "common/dial.h"
#include "common/os_error.h"
#include "common/resolve.h"
#include "common/stream_conn.h"

namespace dovetun {

using asio::experimental::as_tuple;
using asio::ip::udp;

DatagramConn::DatagramConn(udp::socket socket) : socket(std::move(socket)) {}

asio::awaitable<Result<std::size_t>> DatagramConn::Receive(asio::mutable_buffer buffer) {
  // A count of 0 can be an empty datagram, so it must not be read as the end of a stream.
  auto [error, count] = co_await socket.async_receive(buffer, as_tuple(asio::use_awaitable));
  if (error) co_return Fail(NetError(error));
  co_return count;
}

asio::awaitable<Result<>> DatagramConn::Send(asio::const_buffer buffer) {
  // The count is not looked at, because a datagram is sent whole or not at all.
  auto [error, count] = co_await socket.async_send(buffer, as_tuple(asio::use_awaitable));
  if (error) co_return Fail(NetError(error));
  co_return Result<>();
}

void DatagramConn::Close() {
  if (!socket.is_open()) return;
  std::error_code ignored;
  // Cancelling first makes pending operations end as cancelled on every platform.
  socket.cancel(ignored);
  socket.shutdown(udp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<Result<udp::endpoint>> ResolveUDP(std::string address) {
  auto split = SplitHostPort(address);
  if (!split) co_return Fail(split.error());
  // These refer into split, which lives in the coroutine's frame, so they stay valid across the
  // lookup below.
  auto& [host, port] = *split;
  std::error_code literalError;
  auto literal = asio::ip::make_address(host, literalError);
  if (!literalError) {
    // The digit and length checks must come before stoul, which throws on text without digits or
    // on a number too large. "70000" passes them but exceeds 65535, so it goes on to the lookup,
    // as does a service name such as "http".
    bool numeric = !port.empty() && port.size() <= 5 &&
                   port.find_first_not_of("0123456789") == std::string::npos;
    if (numeric && std::stoul(port) <= 65535) {
      co_return udp::endpoint(literal, static_cast<unsigned short>(std::stoul(port)));
    }
  }
  auto resolved = co_await ResolveName(host, port, SocketKind::Datagram,
                                       std::chrono::steady_clock::now() + kDialTimeout, nullptr);
  if (auto error = resolved.error) {
    co_return Fail(Error("lookup " + host + ": " + ErrorCodeText(error), error));
  }
  if (resolved.endpoints.empty()) co_return Fail(Error("lookup " + host + ": no such host"));
  // The lookup returns TCP endpoints even for datagrams, so address and port are carried over to
  // the UDP type.
  auto asDatagram = [](const asio::ip::tcp::endpoint& endpoint) {
    return udp::endpoint(endpoint.address(), endpoint.port());
  };
  for (const auto& endpoint : resolved.endpoints) {
    if (endpoint.address().is_v4()) co_return asDatagram(endpoint);
  }
  // Reached only without an IPv4 address; the list is known not to be empty.
  co_return asDatagram(resolved.endpoints.front());
}

Result<std::shared_ptr<DatagramConn>> DialUDP(asio::any_io_executor executor,
                                              const udp::endpoint& remote) {
  udp::socket socket(executor);
  std::error_code error;
  socket.open(remote.protocol(), error);
  // Connecting a UDP socket sends nothing. It only fixes the peer, so success does not show that
  // anyone listens there; a refusal can surface in a later Receive or Send.
  if (!error) socket.connect(remote, error);
  if (error) {
    std::string where = JoinHostPort(remote.address().to_string(), std::to_string(remote.port()));
    return Fail(Error("dial udp " + where + ": " + ErrorCodeText(error), error));
  }
  return std::make_shared<DatagramConn>(std::move(socket));
}

}  // namespace dovetun
