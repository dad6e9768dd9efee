#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "common/io_pool.h"

namespace dovetun::testing {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kWait = 5s;

// Runs task on the shared pool and waits at most timeout for its result.
template <typename T>
std::optional<T> RunOnPool(asio::awaitable<T> task, std::chrono::milliseconds timeout = kWait) {
  auto future = asio::co_spawn(IoPool::Shared().Next(), std::move(task), asio::use_future);
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// A test's end of a TCP connection: blocking calls, each bounded by a time-out.
class TestConn {
 public:
  explicit TestConn(asio::ip::tcp::socket socket, std::unique_ptr<asio::io_context> io);
  // Connects to host:port; none on failure.
  static std::optional<TestConn> Connect(const std::string& host, unsigned short port);

  bool Write(std::string_view bytes);
  // Reads exactly count bytes; none on failure, end of stream or time-out.
  std::optional<std::string> ReadExactly(std::size_t count,
                                         std::chrono::milliseconds timeout = kWait);
  // Reads until the peer closes; returns the bytes read, none on time-out.
  std::optional<std::string> ReadUntilClosed(std::chrono::milliseconds timeout = kWait);
  void Close();
  // Ends the sending half only: the peer reads the end of the stream, and reading goes on.
  void ShutdownWrite();
  // Closes with a reset instead of an orderly end.
  void Reset();

 private:
  std::unique_ptr<asio::io_context> io;
  asio::ip::tcp::socket socket;
};

// Accepts test connections on host:0.
class TestListener {
 public:
  explicit TestListener(const std::string& host = "127.0.0.1");
  unsigned short Port() const { return acceptor.local_endpoint().port(); }
  std::optional<TestConn> Accept(std::chrono::milliseconds timeout = kWait);

 private:
  std::unique_ptr<asio::io_context> io;
  asio::ip::tcp::acceptor acceptor;
};

// A UDP socket of a test, bound to host:0; it sends to ports on the same host.
class TestUdp {
 public:
  explicit TestUdp(const std::string& host = "127.0.0.1");
  unsigned short Port() const { return socket.local_endpoint().port(); }
  bool SendTo(std::string_view bytes, unsigned short port);
  // Receives one datagram and its sender's port; none on time-out.
  std::optional<std::pair<std::string, unsigned short>> Receive(
      std::chrono::milliseconds timeout = kWait);

 private:
  std::unique_ptr<asio::io_context> io;
  asio::ip::udp::socket socket;
};

// Sends back whatever arrives on socket until the peer closes it or it fails.
asio::awaitable<void> EchoUntilClosed(asio::ip::tcp::socket socket);

// Echo services on 127.0.0.1, TCP and UDP on the same port number where free, on a thread of
// their own. Remembers the ports datagrams came from.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  unsigned short TcpPort() const { return tcpPort; }
  unsigned short UdpPort() const { return udpPort; }
  std::set<unsigned short> UdpSenders();
  // Total bytes received in datagrams and how many datagrams.
  std::pair<std::size_t, std::size_t> UdpReceived();

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> udpLoop();

  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor{io};
  asio::ip::udp::socket udpSocket{io};
  unsigned short tcpPort = 0, udpPort = 0;
  std::mutex mu;
  std::set<unsigned short> udpSenders;
  std::size_t udpBytes = 0, udpDatagrams = 0;
  std::thread thread;
};

// Returns a port on 127.0.0.1 that nothing listens on (bound, then released).
unsigned short UnusedPort();

}  // namespace dovetun::testing
