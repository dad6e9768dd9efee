/*
 * Wraps a TCP socket in awaitable reads and writes that return failures as results rather than
 * throwing. Codes from both pass through NetError, and Close ends whatever is still pending.
 */
#include "common/stream_conn.h"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/os_error.h"

namespace dovetun {

using asio::experimental::as_tuple;

Error NetError(std::error_code code) {
  if (code == asio::error::eof) return Error("EOF", code);
  return Error(ErrorCodeText(code), code);
}

StreamConn::StreamConn(asio::ip::tcp::socket socket) : socket(std::move(socket)) {}

asio::awaitable<Result<std::size_t>> StreamConn::Read(asio::mutable_buffer buffer) {
  // as_tuple hands the error back as a value; without it, use_awaitable would throw.
  auto [error, count] = co_await socket.async_read_some(buffer, as_tuple(asio::use_awaitable));
  if (error) co_return Fail(NetError(error));
  co_return count;
}

asio::awaitable<Result<>> StreamConn::Write(asio::const_buffer buffer) {
  // async_write repeats partial writes until the buffer is sent, so the count is needless on
  // success.
  auto [error, count] = co_await asio::async_write(socket, buffer, as_tuple(asio::use_awaitable));
  if (error) co_return Fail(NetError(error));
  co_return Result<>();
}

void StreamConn::Close() {
  if (!socket.is_open()) return;
  std::error_code ignored;
  // Cancelling first makes pending operations end as cancelled on every platform.
  socket.cancel(ignored);
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void StreamConn::CloseFromAnyThread(const std::shared_ptr<StreamConn>& connection) {
  // The lambda holds its own shared_ptr, keeping the connection alive until the posted Close has
  // run.
  asio::post(connection->Executor(), [connection] { connection->Close(); });
}

}  // namespace dovetun
