#include "common/framing.h"

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <asio/write.hpp>

namespace dovetun {
namespace {

constexpr std::size_t kHeaderLength = 5;
// The least a FrameReader asks for in one read.
constexpr std::size_t kReadAhead = 4096;
// The most buffer a FrameReader keeps once it is empty; a large frame's is given back.
constexpr std::size_t kKeptReadBuffer = 1 << 16;

std::uint32_t payloadLength(const std::uint8_t* header) {
  return std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
         std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]};
}

Error tooLarge(std::uint32_t length) {
  return Error("message too large: " + std::to_string(length) + " > " +
               std::to_string(kMaxPayloadLength));
}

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

std::string encodeFrame(std::uint8_t type, std::string_view payload) {
  auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(kHeaderLength + payload.size());
  frame += static_cast<char>(length >> 24);
  frame += static_cast<char>(length >> 16);
  frame += static_cast<char>(length >> 8);
  frame += static_cast<char>(length);
  frame += static_cast<char>(type);
  frame += payload;
  return frame;
}

}  // namespace

asio::awaitable<Result<>> SendMsg(StreamConn& connection, std::uint8_t type,
                                  std::string_view payload) {
  std::string frame = encodeFrame(type, payload);
  co_return co_await connection.Write(asio::buffer(frame));
}

void StartSendMsg(std::shared_ptr<StreamConn> connection, std::uint8_t type,
                  std::string_view payload, SendDone done) {
  // The frame lives on the heap so that moving it with the handler keeps the buffer in place.
  auto frame = std::make_unique<std::string>(encodeFrame(type, payload));
  asio::const_buffer bytes = asio::buffer(*frame);
  asio::async_write(connection->Socket(), bytes,
                    [connection, frame = std::move(frame), done = std::move(done)](
                        std::error_code error, std::size_t) mutable {
                      done(error ? Result<>(Fail(NetError(error))) : Result<>());
                    });
}

asio::awaitable<Result<Message>> ReadMsg(StreamConn& connection) {
  std::array<std::uint8_t, kHeaderLength> header;
  if (auto read = co_await readFull(connection, asio::buffer(header)); !read) {
    co_return Fail(read.error());
  }
  std::uint32_t length = payloadLength(header.data());
  if (length > kMaxPayloadLength) co_return Fail(tooLarge(length));
  Message message{header[4], std::string(length, '\0')};
  if (length > 0) {
    if (auto read = co_await readFull(connection, asio::buffer(message.payload)); !read) {
      co_return Fail(read.error());
    }
  }
  co_return message;
}

asio::awaitable<Result<Message>> FrameReader::Next() {
  for (;;) {
    std::size_t held = buffered.size() - start;
    std::size_t needed = kHeaderLength;
    if (held >= kHeaderLength) {
      auto header = reinterpret_cast<const std::uint8_t*>(buffered.data() + start);
      std::uint32_t length = payloadLength(header);
      if (length > kMaxPayloadLength) co_return Fail(tooLarge(length));
      needed += length;
      if (held >= needed) {
        Message message{header[4], buffered.substr(start + kHeaderLength, length)};
        start += needed;
        if (start == buffered.size()) {
          buffered.clear();
          start = 0;
          if (buffered.capacity() > kKeptReadBuffer) std::string().swap(buffered);
        }
        co_return message;
      }
    }
    // Room for the rest of this frame and for what follows it.
    buffered.erase(0, start);
    start = 0;
    buffered.resize(held + std::max(needed - held, kReadAhead));
    auto count =
        co_await connection.Read(asio::buffer(buffered.data() + held, buffered.size() - held));
    buffered.resize(held + (count ? *count : 0));
    if (!count) {
      // As ReadMsg: the end of the stream at a frame's start or right after its header is "EOF".
      bool atBoundary = held == 0 || held == kHeaderLength;
      if (!atBoundary && count.error().Code() == asio::error::eof) co_return Fail("unexpected EOF");
      co_return Fail(count.error());
    }
  }
}

}  // namespace dovetun
