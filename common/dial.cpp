#include "common/dial.h"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "common/address.h"
#include "common/os_error.h"
#include "common/tcp_options.h"

namespace dovetun {

using asio::experimental::as_tuple;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<std::vector<tcp::endpoint>> resolve(std::string host, std::string port,
                                                    std::error_code& error) {
  std::vector<tcp::endpoint> endpoints;
  std::error_code literalError;
  auto literal = asio::ip::make_address(host, literalError);
  bool numericPort = !port.empty() && port.size() <= 5 &&
                     port.find_first_not_of("0123456789") == std::string::npos;
  if (!literalError && numericPort && std::stoul(port) <= 65535) {
    // IP literals skip the resolver, whose lookups run on a helper thread.
    endpoints.emplace_back(literal, static_cast<unsigned short>(std::stoul(port)));
    co_return endpoints;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolveError, results] =
      co_await resolver.async_resolve(host, port, as_tuple(asio::use_awaitable));
  error = resolveError;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// Leaves socket connected, or returns the last failure.
asio::awaitable<std::error_code> connect(tcp::socket& socket, std::string host, std::string port) {
  std::error_code error;
  auto endpoints = co_await resolve(std::move(host), std::move(port), error);
  if (error) co_return error;
  if (endpoints.empty()) co_return asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    std::error_code ignored;
    socket.close(ignored);
    socket.open(endpoint.protocol(), error);
    if (error) continue;
    std::tie(error) = co_await socket.async_connect(endpoint, as_tuple(asio::use_awaitable));
    if (!error || error == asio::error::operation_aborted) co_return error;
  }
  co_return error;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<StreamConn>>> DialTCP(std::string address) {
  auto fail = [&address](std::string_view problem, std::error_code code = {}) {
    return Fail(Error("dial tcp " + address + ": " + std::string(problem), code));
  };
  auto split = SplitHostPort(address);
  if (!split) co_return fail(split.error().Text());
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, kDialTimeout);
  auto outcome = co_await (connect(socket, split->first, split->second) ||
                           timer.async_wait(as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    std::error_code timedOut = asio::error::timed_out;
    co_return fail(ErrorCodeText(timedOut), timedOut);
  }
  if (auto error = std::get<0>(outcome)) co_return fail(ErrorCodeText(error), error);
  SetTcpOptions(socket);
  co_return std::make_shared<StreamConn>(std::move(socket));
}

}  // namespace dovetun
