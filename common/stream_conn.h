#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <system_error>

#include "common/error.h"

namespace dovetun {

// Returns the error for a failed socket operation: "EOF" for the end of a stream, otherwise the
// system's wording.
Error NetError(std::error_code code);

// A TCP stream connection. It belongs to its socket's executor: every call, Close included, is
// made there (use CloseFromAnyThread elsewhere), and at most one read and one write are pending.
class StreamConn {
 public:
  explicit StreamConn(asio::ip::tcp::socket socket);
  StreamConn(const StreamConn&) = delete;
  StreamConn& operator=(const StreamConn&) = delete;

  // Reads at least one byte into buffer; returns the count. Fails with "EOF" at the end of the
  // stream and with "Operation canceled" when the connection is closed meanwhile.
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buffer);
  // Writes every byte of buffer, or fails.
  asio::awaitable<Result<>> Write(asio::const_buffer buffer);
  // Shuts the connection down and closes it; pending operations end at once. A second call does
  // nothing; errors are ignored.
  void Close();
  // Posts Close to the connection's executor.
  static void CloseFromAnyThread(const std::shared_ptr<StreamConn>& connection);

  asio::ip::tcp::socket& Socket() { return socket; }
  asio::any_io_executor Executor() { return socket.get_executor(); }

 private:
  asio::ip::tcp::socket socket;
};

}  // namespace dovetun
