/*
 * Runs a small HTTP endpoint as coroutines on one event loop. Start binds the acceptor and spawns
 * acceptLoop, which spawns one serve per connection; serve collects the request head, has
 * MetricsAnswer build the reply, writes it and closes. The coroutines and the server object share
 * one State, so a connection can finish after the server is destroyed. The source is the part
 * changed from outside while requests run, hence its mutex.
 */
#include "desktop/metrics/metrics_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <future>
#include <mutex>

#include "common/address.h"
#include "common/io_pool.h"
#include "desktop/metrics/metrics_text.h"

namespace dovetun {

using asio::experimental::as_tuple;
using asio::ip::tcp;

struct MetricsServer::State {
  State(asio::any_io_executor executor, std::chrono::milliseconds requestTimeout)
      : acceptor(executor), requestTimeout(requestTimeout) {}

  tcp::acceptor acceptor;  // its loop's own
  std::string address;     // as it listens
  const std::chrono::milliseconds requestTimeout;
  std::mutex mu;
  MetricsSource source;  // under mu
};

namespace {

// Each line in extra must bring its own CRLF, since the Connection header follows directly.
// Content-Length counts bytes, not characters.
std::string answer(std::string_view status, std::string_view type, const std::string& body,
                   std::string_view extra = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "Connection: close\r\n\r\n" + body;
}

std::string errorAnswer(std::string_view status, std::string_view extra = "") {
  return answer(status, "text/plain; charset=utf-8", std::string(status) + "\n", extra);
}

// The source runs with mu held, so SetSource waits for a call in progress, and once it returns the
// replaced source is not called again. A source that calls SetSource on the same server would
// deadlock.
std::vector<MetricsRun> figuresOf(MetricsServer::State& state) {
  std::lock_guard lock(state.mu);
  return state.source ? state.source() : std::vector<MetricsRun>{};
}

// Reads one request's head and answers it, then closes the connection.
asio::awaitable<void> serve(std::shared_ptr<MetricsServer::State> state, tcp::socket socket) {
  asio::steady_timer timer(socket.get_executor(), state->requestTimeout);
  bool timedOut = false;
  // One timer covers the whole head, so a client sending a byte at a time gains no extra time.
  // Cancelling the socket makes the pending read complete with an error, and timedOut tells that
  // apart from a client that left.
  timer.async_wait([&socket, &timedOut](std::error_code error) {
    if (error) return;
    timedOut = true;
    std::error_code ignored;
    socket.cancel(ignored);
  });
  std::string request;
  std::string reply;
  char buffer[2048];
  for (;;) {
    auto [error, count] =
        co_await socket.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
    if (timedOut) {
      reply = errorAnswer("408 Request Timeout");
      break;
    }
    // A client that closes or fails before its head is complete leaves reply empty, so nothing is
    // written.
    if (error) break;
    request.append(buffer, count);
    // The search covers everything received so far, because the empty line may be split between
    // two reads.
    if (std::size_t end = request.find("\r\n\r\n"); end != std::string::npos) {
      // The limit includes the four bytes of the ending: a head of 8192 bytes passes, one of 8193
      // gets 431. The later size check stops a head whose end has not come.
      if (end + 4 > MetricsServer::kRequestLimit) {
        reply = errorAnswer("431 Request Header Fields Too Large");
      } else {
        // Wrapped so that the lock is taken and the figures gathered only once the request has
        // proved valid.
        MetricsSource source = [&state] { return figuresOf(*state); };
        reply = MetricsAnswer(std::string_view(request).substr(0, end + 2), source);
      }
      break;
    }
    if (request.size() > MetricsServer::kRequestLimit) {
      reply = errorAnswer("431 Request Header Fields Too Large");
      break;
    }
  }
  timer.cancel();
  if (!reply.empty()) {
    co_await asio::async_write(socket, asio::buffer(reply), as_tuple(asio::use_awaitable));
  }
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<MetricsServer::State> state) {
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(as_tuple(asio::use_awaitable));
    // Closing the acceptor ends the loop; another accept error costs only that connection.
    if (error == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (error) continue;
    asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

std::string MetricsAnswer(std::string_view request, const MetricsSource& source) {
  std::string_view line = request.substr(0, request.find("\r\n"));
  std::size_t firstSpace = line.find(' ');
  std::size_t lastSpace = line.rfind(' ');
  // Equal positions mean a single space, as in "GET /metrics", so a part is missing.
  if (firstSpace == std::string_view::npos || firstSpace == lastSpace) {
    return errorAnswer("400 Bad Request");
  }
  std::string_view method = line.substr(0, firstSpace);
  std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  std::string_view version = line.substr(lastSpace + 1);
  // Splitting at the first and last space leaves extra ones in the target: "GET /a b HTTP/1.1"
  // gives "/a b", which is refused.
  if (!version.starts_with("HTTP/1.") || version.size() != 8 || target.empty() ||
      target.find(' ') != std::string_view::npos) {
    return errorAnswer("400 Bad Request");
  }
  if (method != "GET") return errorAnswer("405 Method Not Allowed", "Allow: GET\r\n");
  // A query is accepted and ignored: "/metrics?x=1" is served, "/metricsx" is not found.
  if (target != "/metrics" && !target.starts_with("/metrics?")) {
    return errorAnswer("404 Not Found");
  }
  return answer("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                MetricsText(source ? source() : std::vector<MetricsRun>{}));
}

MetricsServer::MetricsServer(std::shared_ptr<State> state) : state(std::move(state)) {}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(
    const MetricsAddress& address, std::chrono::milliseconds requestTimeout) {
  const std::string where =
      "metrics on " + JoinHostPort(address.host, std::to_string(address.port));
  auto state = std::make_shared<State>(IoPool::Shared().Next(), requestTimeout);
  std::error_code error;
  tcp::endpoint endpoint(asio::ip::make_address(address.host, error), address.port);
  // Each step runs only while error is clear, so the first failure is the one reported.
  if (!error) state->acceptor.open(endpoint.protocol(), error);
#if !defined(_WIN32)
  // A restart binds again at once, past the old connections' TIME_WAIT. On Windows the same
  // option would let another program bind the port while this one listens.
  if (!error) state->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
  if (!error) state->acceptor.bind(endpoint, error);
  if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Fail(where + ": " + error.message());
  // Asked of the socket, because with port 0 the real port is known only after binding.
  tcp::endpoint bound = state->acceptor.local_endpoint(error);
  if (error) return Fail(where + ": " + error.message());
  state->address = JoinHostPort(bound.address().to_string(), std::to_string(bound.port()));
  asio::co_spawn(state->acceptor.get_executor(), acceptLoop(state), asio::detached);
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(state)));
}

MetricsServer::~MetricsServer() {
  SetSource(nullptr);
  std::promise<void> closed;
  // The acceptor belongs to its loop, so it is closed there. The wait keeps this and closed alive
  // for the handler; destroying the server on that loop's own thread would therefore block
  // forever.
  asio::post(state->acceptor.get_executor(), [this, &closed] {
    std::error_code ignored;
    state->acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

std::string MetricsServer::Address() const { return state->address; }

void MetricsServer::SetSource(MetricsSource source) {
  std::lock_guard lock(state->mu);
  state->source = std::move(source);
}

}  // namespace dovetun
