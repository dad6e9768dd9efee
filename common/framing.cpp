#include "common/framing.h"

#include <array>
#include <asio/error.hpp>

namespace dovetun {
namespace {

constexpr std::size_t kHeaderLength = 5;

// Fills buffer; the end of the stream before the first byte is "EOF", after it "unexpected EOF".
asio::awaitable<Result<>> readFull(StreamConn& connection, asio::mutable_buffer buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto count = co_await connection.Read(buffer + filled);
    if (!count) {
      if (filled > 0 && count.error().Code() == asio::error::eof) co_return Fail("unexpected EOF");
      co_return Fail(count.error());
    }
    filled += *count;
  }
  co_return Result<>();
}

}  // namespace

asio::awaitable<Result<>> SendMsg(StreamConn& connection, std::uint8_t type,
                                  std::string_view payload) {
  auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(kHeaderLength + payload.size());
  frame += static_cast<char>(length >> 24);
  frame += static_cast<char>(length >> 16);
  frame += static_cast<char>(length >> 8);
  frame += static_cast<char>(length);
  frame += static_cast<char>(type);
  frame += payload;
  co_return co_await connection.Write(asio::buffer(frame));
}

asio::awaitable<Result<Message>> ReadMsg(StreamConn& connection) {
  std::array<std::uint8_t, kHeaderLength> header;
  if (auto read = co_await readFull(connection, asio::buffer(header)); !read) {
    co_return Fail(read.error());
  }
  std::uint32_t length = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                         std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]};
  if (length > kMaxPayloadLength) {
    co_return Fail("message too large: " + std::to_string(length) + " > " +
                   std::to_string(kMaxPayloadLength));
  }
  Message message{header[4], std::string(length, '\0')};
  if (length > 0) {
    if (auto read = co_await readFull(connection, asio::buffer(message.payload)); !read) {
      co_return Fail(read.error());
    }
  }
  co_return message;
}

}  // namespace dovetun
