#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"

namespace dovetun {

// A UDP socket connected to one remote address. Like StreamConn, it belongs to its executor.
class DatagramConn {
 public:
  explicit DatagramConn(asio::ip::udp::socket socket);
  DatagramConn(const DatagramConn&) = delete;
  DatagramConn& operator=(const DatagramConn&) = delete;

  // Receives one datagram from the connected address; returns its size. Fails when the
  // socket is closed meanwhile or the system reports an error (such as a refused port).
  asio::awaitable<Result<std::size_t>> Receive(asio::mutable_buffer buffer);
  // Sends buffer as one datagram.
  asio::awaitable<Result<>> Send(asio::const_buffer buffer);
  // Closes the socket; a pending receive ends at once. A second call does nothing.
  void Close();

  asio::ip::udp::socket& Socket() { return socket; }

 private:
  asio::ip::udp::socket socket;
};

// Resolves "host:port" to one UDP address: an IP literal (an IPv6 one in brackets) as it is,
// else the host name's first IPv4 address, else its first address, looked up within
// kDialTimeout. Fails with the split or resolution error.
asio::awaitable<Result<asio::ip::udp::endpoint>> ResolveUDP(std::string address);

// Opens a UDP socket on executor from a port the system picks, connected to remote.
Result<std::shared_ptr<DatagramConn>> DialUDP(asio::any_io_executor executor,
                                              const asio::ip::udp::endpoint& remote);

}  // namespace dovetun
