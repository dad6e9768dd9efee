/*
 * Dials TCP either as a coroutine or through a completion callback. DialTCP splits the address,
 * looks the host up unless it is a literal, and tries the endpoints in turn. StartDialTCP takes a
 * target parsed beforehand: a literal is connected directly, with a task spawned only if the
 * connect has to wait, and anything else goes through DialTCP. Both ways put a deadline on the
 * attempt and set the socket options before handing the connection out.
 */
#include "common/dial.h"

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <vector>

#include "common/address.h"
#include "common/connect.h"
#include "common/os_error.h"
#include "common/resolve.h"
#include "common/tcp_options.h"

namespace dovetun {

using asio::experimental::as_tuple;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Runs operation until it ends or the deadline passes, whichever comes first. A timer is armed
// only for operations that really wait, so a connection made at once costs none.
asio::awaitable<std::error_code> beforeDeadline(asio::awaitable<std::error_code> operation,
                                                Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The first to finish cancels the other, and this resumes only when both have ended, so the
  // operation no longer uses the caller's socket. A failed connect returns its error as a value
  // instead of throwing, so it too counts as finishing first.
  auto outcome = co_await (std::move(operation) || timer.async_wait(as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return asio::error::timed_out;
  co_return std::get<0>(outcome);
}

// The endpoint of an IP literal with a numeric port, which needs no lookup.
std::optional<tcp::endpoint> literalEndpoint(const std::string& host, const std::string& port) {
  std::error_code error;
  auto address = asio::ip::make_address(host, error);
  // stoul throws on empty or non-numeric text, so the port is checked before it is converted.
  // "8080" gives an endpoint, while "http" or "70000" gives none and leaves the host to the
  // lookup.
  bool numericPort = !port.empty() && port.size() <= 5 &&
                     port.find_first_not_of("0123456789") == std::string::npos;
  if (error || !numericPort || std::stoul(port) > 65535) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(std::stoul(port)));
}

// Leaves socket connected, or returns the last failure.
asio::awaitable<std::error_code> connect(tcp::socket& socket, const std::string& host,
                                         const std::string& port, Clock::time_point deadline,
                                         ContextPtr cancel) {
  std::vector<tcp::endpoint> endpoints;
  if (auto literal = literalEndpoint(host, port)) {
    endpoints.push_back(*literal);
  } else {
    auto resolved = co_await ResolveName(host, port, SocketKind::Stream, deadline, cancel);
    if (resolved.error) co_return resolved.error;
    endpoints = std::move(resolved.endpoints);
  }
  // With no endpoints the loop would not run and error would stay clear, reporting an unconnected
  // socket as connected.
  if (endpoints.empty()) co_return asio::error::host_not_found;
  std::error_code error;
  for (const auto& endpoint : endpoints) {
    std::error_code ignored;
    // A failed attempt leaves the socket open, perhaps for the other IP version, and open fails on
    // an open socket. On the first round there is nothing to close.
    socket.close(ignored);
    socket.open(endpoint.protocol(), error);
    if (error) continue;
    error = StartConnect(socket, endpoint);
    if (error == asio::error::would_block) {
      error = co_await beforeDeadline(FinishConnect(socket, endpoint), deadline);
    }
    if (!error || error == asio::error::timed_out || error == asio::error::operation_aborted) {
      co_return error;
    }
  }
  co_return error;
}

Error dialError(const std::string& address, std::string_view problem, std::error_code code = {}) {
  return Error("dial tcp " + address + ": " + std::string(problem), code);
}

Result<std::shared_ptr<StreamConn>> connected(tcp::socket socket) {
  // Both ways of dialing end here, so every connection they deliver has its options set.
  SetTcpOptions(socket);
  return std::make_shared<StreamConn>(std::move(socket));
}

// The rest of a dial whose connect is under way.
asio::awaitable<Result<std::shared_ptr<StreamConn>>> finishDial(tcp::socket socket,
                                                                tcp::endpoint peer,
                                                                std::string address,
                                                                Clock::time_point deadline) {
  // The parameters are taken by value, so the task owns the socket and texts after StartDialTCP
  // has returned.
  if (auto error = co_await beforeDeadline(FinishConnect(socket, peer), deadline)) {
    co_return Fail(dialError(address, ErrorCodeText(error), error));
  }
  co_return connected(std::move(socket));
}

// Calls done with a dial task's outcome; a task ended by an exception fails the dial.
auto deliverTo(DialDone done) {
  return [done = std::move(done)](std::exception_ptr failure,
                                  Result<std::shared_ptr<StreamConn>> result) mutable {
    // After an exception the result holds no real outcome, so it is replaced by a failure before
    // done sees it.
    if (failure) result = Fail("dial ended by internal error");
    done(std::move(result));
  };
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<StreamConn>>> DialTCP(std::string address,
                                                             ContextPtr cancel) {
  auto split = SplitHostPort(address);
  // The split error names the address again: "localhost" gives "dial tcp localhost: address
  // localhost: missing port in address".
  if (!split) co_return Fail(dialError(address, split.error().Text()));
  tcp::socket socket(co_await asio::this_coro::executor);
  // The deadline is fixed once for the lookup and all connects, so a host with many addresses does
  // not multiply the wait.
  if (auto error = co_await connect(socket, split->first, split->second,
                                    Clock::now() + kDialTimeout, std::move(cancel))) {
    co_return Fail(dialError(address, ErrorCodeText(error), error));
  }
  co_return connected(std::move(socket));
}

DialTarget ParseDialTarget(std::string address) {
  DialTarget target{std::move(address), std::nullopt};
  // A malformed address is not reported here. It only leaves literal empty, so StartDialTCP sends
  // it through DialTCP, whose split fails with the proper error.
  if (auto split = SplitHostPort(target.address)) {
    target.literal = literalEndpoint(split->first, split->second);
  }
  return target;
}

void StartDialTCP(asio::any_io_executor executor, const DialTarget& target, DialDone done) {
  if (!target.literal) {
    // DialTCP takes its own copy of the address, so target need not outlive this call.
    asio::co_spawn(executor, DialTCP(target.address), deliverTo(std::move(done)));
    return;
  }
  const tcp::endpoint& peer = *target.literal;
  Clock::time_point deadline = Clock::now() + kDialTimeout;
  tcp::socket socket(executor);
  std::error_code error;
  socket.open(peer.protocol(), error);
  if (!error) error = StartConnect(socket, peer);
  if (error == asio::error::would_block) {
    asio::co_spawn(executor, finishDial(std::move(socket), peer, target.address, deadline),
                   deliverTo(std::move(done)));
  } else if (error) {
    // Here and in the branch below, done runs before StartDialTCP returns, so the caller must be
    // ready for its callback before making the call.
    done(Fail(dialError(target.address, ErrorCodeText(error), error)));
  } else {
    done(connected(std::move(socket)));
  }
}

}  // namespace dovetun
