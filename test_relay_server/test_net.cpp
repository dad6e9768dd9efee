/*
 * Gives tests blocking TCP and UDP endpoints on top of asynchronous asio calls, plus an echo
 * service running in the background. Reads, accepts and receives start one operation and hand it
 * to runBounded, which drives the object's own io_context on the calling thread until the handler
 * has run or time is up. Each endpoint therefore needs no thread, and nothing progresses between
 * calls. The echo server instead runs its coroutines on one thread and shares only its datagram
 * statistics, under a mutex.
 */
#include "test_relay_server/test_net.h"

#include <array>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

namespace dovetun::testing {

using asio::experimental::as_tuple;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Runs io until done is set or timeout passes; on time-out cancels what io_object has pending.
template <typename IoObject>
bool runBounded(asio::io_context& io, IoObject& ioObject, const bool& done,
                std::chrono::milliseconds timeout) {
  // An io_context that ran out of work stays stopped, and a later run would return at once. The
  // restart lets one object serve many calls.
  io.restart();
  // The run ends early once the handler has finished, because no other work is left in this
  // io_context.
  io.run_for(timeout);
  if (done) return true;
  std::error_code ignored;
  ioObject.cancel(ignored);
  io.restart();
  // The cancelled handler still has to run here. It writes to locals of the caller by reference,
  // so leaving it queued would let a later call write to a dead stack frame.
  io.run();
  return false;
}

}  // namespace

TestConn::TestConn(tcp::socket socket, std::unique_ptr<asio::io_context> io)
    : io(std::move(io)), socket(std::move(socket)) {}

std::optional<TestConn> TestConn::Connect(const std::string& host, unsigned short port) {
  // The io_context lives on the heap so that its address stays the same when the TestConn is
  // moved; the socket keeps referring to it.
  auto io = std::make_unique<asio::io_context>(1);
  tcp::socket socket(*io);
  std::error_code error;
  socket.connect(tcp::endpoint(asio::ip::make_address(host), port), error);
  if (error) return std::nullopt;
  return TestConn(std::move(socket), std::move(io));
}

bool TestConn::Write(std::string_view bytes) {
  std::error_code error;
  // Returns once the system has taken all the bytes, so it blocks with no time limit while a peer
  // does not read.
  asio::write(socket, asio::buffer(bytes), error);
  return !error;
}

std::optional<std::string> TestConn::ReadExactly(std::size_t count,
                                                 std::chrono::milliseconds timeout) {
  std::string data(count, '\0');
  bool done = false;
  std::error_code result;
  asio::async_read(socket, asio::buffer(data), [&](std::error_code error, std::size_t) {
    result = error;
    done = true;
  });
  // An end of stream before count bytes arrives as an error in result, so a partial read yields
  // none and its bytes are dropped.
  if (!runBounded(*io, socket, done, timeout) || result) return std::nullopt;
  return data;
}

std::optional<std::string> TestConn::ReadUntilClosed(std::chrono::milliseconds timeout) {
  std::string data;
  bool done = false;
  // With a growing buffer the read goes on until an error, and the end of the stream is one. The
  // error code is ignored for that reason: completion itself means the connection is over, also
  // after a reset.
  asio::async_read(socket, asio::dynamic_buffer(data),
                   [&](std::error_code, std::size_t) { done = true; });
  if (!runBounded(*io, socket, done, timeout)) return std::nullopt;
  return data;
}

void TestConn::Close() {
  std::error_code ignored;
  socket.close(ignored);
}

void TestConn::ShutdownWrite() {
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

void TestConn::Reset() {
  std::error_code ignored;
  // Lingering for zero seconds makes close drop unsent data and send a reset.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

TestListener::TestListener(const std::string& host)
    : io(std::make_unique<asio::io_context>(1)),
      acceptor(*io, tcp::endpoint(asio::ip::make_address(host), 0)) {}

std::optional<TestConn> TestListener::Accept(std::chrono::milliseconds timeout) {
  // The accepted socket gets an io_context of its own, so the returned connection does not depend
  // on the listener's lifetime. The accept itself still completes on the listener's io_context,
  // which is the one to run.
  auto connectionIo = std::make_unique<asio::io_context>(1);
  tcp::socket socket(*connectionIo);
  bool done = false;
  std::error_code result;
  acceptor.async_accept(socket, [&](std::error_code error) {
    result = error;
    done = true;
  });
  if (!runBounded(*io, acceptor, done, timeout) || result) return std::nullopt;
  return TestConn(std::move(socket), std::move(connectionIo));
}

TestUdp::TestUdp(const std::string& host)
    : io(std::make_unique<asio::io_context>(1)),
      socket(*io, udp::endpoint(asio::ip::make_address(host), 0)) {}

bool TestUdp::SendTo(std::string_view bytes, unsigned short port) {
  std::error_code error;
  socket.send_to(asio::buffer(bytes), udp::endpoint(socket.local_endpoint().address(), port), 0,
                 error);
  return !error;
}

std::optional<std::pair<std::string, unsigned short>> TestUdp::Receive(
    std::chrono::milliseconds timeout) {
  // A UDP length field cannot exceed 65535, so no datagram is cut short by this buffer.
  std::vector<char> buffer(65535);
  udp::endpoint sender;
  bool done = false;
  std::error_code result;
  std::size_t received = 0;
  socket.async_receive_from(asio::buffer(buffer), sender,
                            [&](std::error_code error, std::size_t count) {
                              result = error;
                              received = count;
                              done = true;
                            });
  if (!runBounded(*io, socket, done, timeout) || result) return std::nullopt;
  return std::pair{std::string(buffer.data(), received), sender.port()};
}

// The system picks the TCP and the UDP port separately. Both sockets are bound before the
// constructor returns, so clients can connect as soon as the object exists.
EchoServer::EchoServer() {
  auto loopback = asio::ip::make_address("127.0.0.1");
  acceptor.open(tcp::v4());
  acceptor.bind(tcp::endpoint(loopback, 0));
  acceptor.listen();
  tcpPort = acceptor.local_endpoint().port();
  udpSocket.open(udp::v4());
  udpSocket.bind(udp::endpoint(loopback, 0));
  udpPort = udpSocket.local_endpoint().port();
  asio::co_spawn(io, acceptLoop(), asio::detached);
  asio::co_spawn(io, udpLoop(), asio::detached);
  // The thread starts after both coroutines are spawned, since run would return at once on an
  // io_context without work.
  thread = std::thread([this] { io.run(); });
}

EchoServer::~EchoServer() {
  // Stopping abandons pending operations instead of waiting for them; the join then keeps the
  // members alive until the thread has left run.
  io.stop();
  thread.join();
}

std::set<unsigned short> EchoServer::UdpSenders() {
  std::lock_guard lock(mu);
  return udpSenders;
}

std::pair<std::size_t, std::size_t> EchoServer::UdpReceived() {
  std::lock_guard lock(mu);
  return {udpBytes, udpDatagrams};
}

// The coroutine owns the socket, so the connection closes when either loop exit is taken.
asio::awaitable<void> EchoUntilClosed(tcp::socket socket) {
  std::array<char, 4096> buffer;
  for (;;) {
    auto [readError, count] =
        co_await socket.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
    if (readError) break;
    // All count bytes are written before the next read reuses the buffer, which keeps the echo in
    // order.
    auto [writeError, written] = co_await asio::async_write(
        socket, asio::buffer(buffer.data(), count), as_tuple(asio::use_awaitable));
    if (writeError) break;
  }
}

asio::awaitable<void> EchoServer::acceptLoop() {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(as_tuple(asio::use_awaitable));
    // A cancelled accept ends the loop, while other errors lead to another attempt.
    if (error == asio::error::operation_aborted) co_return;
    if (!error) asio::co_spawn(io, EchoUntilClosed(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> EchoServer::udpLoop() {
  std::vector<char> buffer(65535);
  for (;;) {
    udp::endpoint sender;
    auto [error, count] = co_await udpSocket.async_receive_from(asio::buffer(buffer), sender,
                                                                as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;
    {
      // The lock covers just the statistics and is released before the co_await below, so no mutex
      // is held across a suspension.
      std::lock_guard lock(mu);
      udpSenders.insert(sender.port());
      udpBytes += count;
      ++udpDatagrams;
    }
    co_await udpSocket.async_send_to(asio::buffer(buffer.data(), count), sender,
                                     as_tuple(asio::use_awaitable));
  }
}

unsigned short UnusedPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace dovetun::testing
