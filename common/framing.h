#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/stream_conn.h"

namespace dovetun {

// Message types. Any other type read as the reply to MsgRegister accepts the registration.
inline constexpr std::uint8_t MsgRegister = 1;
inline constexpr std::uint8_t MsgRejected = 3;
inline constexpr std::uint8_t MsgNewConn = 4;

// The largest payload length ReadMsg accepts (10 MiB).
inline constexpr std::uint32_t kMaxPayloadLength = 10485760;

struct Message {
  std::uint8_t type = 0;
  std::string payload;  // bytes, usually text
};

// Writes one frame (4-byte big-endian payload length, type, payload) in a single write call.
// Returns the write's error. payload must stay valid until the call completes.
asio::awaitable<Result<>> SendMsg(StreamConn& connection, std::uint8_t type,
                                  std::string_view payload);

using SendDone = std::move_only_function<void(Result<>)>;

// SendMsg for code driven by completions: the frame is copied, and done gets the write's outcome
// on the connection's executor, never from within StartSendMsg.
void StartSendMsg(std::shared_ptr<StreamConn> connection, std::uint8_t type,
                  std::string_view payload, SendDone done);

// Reads exactly one frame and nothing after it. Fails with "EOF" when the stream ends before the
// header or right after it, "unexpected EOF" when it ends inside the header or the payload, and
// "message too large: N > 10485760" (before reading or allocating the payload) when the length
// is over the limit; other failures are the connection's own. The stream is no longer at a
// frame boundary after a failure.
asio::awaitable<Result<Message>> ReadMsg(StreamConn& connection);

// Reads frames as ReadMsg does, with the same errors, but through a buffer of its own: each read
// takes whatever the connection holds, so a burst of frames costs one read and the peer sees its
// bytes taken (and acknowledged) at once. For a connection that carries nothing but frames.
class FrameReader {
 public:
  explicit FrameReader(StreamConn& connection) : connection(connection) {}

  asio::awaitable<Result<Message>> Next();

 private:
  StreamConn& connection;
  std::string buffered;  // received bytes not yet returned as frames, from start on
  std::size_t start = 0;
};

}  // namespace dovetun
