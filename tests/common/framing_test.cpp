/*
 * Checks the wire format of messages, a four-byte big-endian length, a type byte and the payload,
 * over real connection pairs. The test thread plays the remote side through the blocking peer,
 * while SendMsg, ReadMsg and FrameReader run as coroutines on the connection's own executor and
 * hand their results back through futures. Many tests first see a future time out, which shows
 * that the reader is waiting, and then send the bytes that let it finish. ReadMsg and FrameReader
 * are held to the same size limit and the same end-of-stream errors.
 */
#include "common/framing.h"

#include <gtest/gtest.h>

#include <future>

#include "common/os_error.h"
#include "tests/common/wire_fixture.h"
#include "tests/windows/under_wine.h"

namespace dovetun::testing {
namespace {

// Builds the five header bytes by hand, apart from the code under test. For example, header(258,
// 4) gives 00 00 01 02 04, as 258 is 1 * 256 + 2.
std::string header(std::uint32_t length, std::uint8_t type) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length), static_cast<char>(type)};
}

// A connection whose peer wrote written and then ended the stream, with a reset or in order;
// null when none could be made.
std::shared_ptr<StreamConn> connectionEndedAfter(const std::string& written, bool reset) {
  // The stream has already ended when the caller gets the connection, so a read started later
  // meets the written bytes first and then the end. The caller closes the connection.
  auto pairs = MakePairs(1);
  if (pairs.size() != 1 || !pairs[0].peer.Write(written)) return nullptr;
  if (reset) {
    pairs[0].peer.Reset();
  } else {
    pairs[0].peer.Close();
  }
  return pairs[0].conn;
}

class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pairs = MakePairs(1);
    ASSERT_EQ(pairs.size(), 1u);
    conn = pairs[0].conn;
    peer.emplace(std::move(pairs[0].peer));
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed at its size check, and conn is then still null.
    if (conn) StreamConn::CloseFromAnyThread(conn);
  }

  std::future<Result<Message>> startRead() {
    // ReadMsg gets a plain reference, so conn has to stay alive until the future is ready.
    return asio::co_spawn(conn->Executor(), ReadMsg(*conn), asio::use_future);
  }
  Result<Message> readMsg() {
    auto future = startRead();
    // The deadline turns a stuck read into an ordinary error, so a test fails with a message and
    // does not hang.
    if (future.wait_for(kWait) != std::future_status::ready) return Fail("test: read timed out");
    return future.get();
  }
  // Reads what the connection holds after a frame, to show the reader took nothing more.
  std::string readRaw(std::size_t count) {
    // The lambda captures nothing and takes the connection by value: parameters are copied into
    // the coroutine's frame, while captures would be gone once the lambda object is destroyed.
    auto task = [](std::shared_ptr<StreamConn> connection,
                   std::size_t size) -> asio::awaitable<std::string> {
      std::string data(size, '\0');
      auto read = co_await connection->Read(asio::buffer(data));
      // A single read may return fewer bytes than asked for, so data is cut to what came. An error
      // gives an empty string, as does a run that yields no result.
      co_return read ? data.substr(0, *read) : "";
    };
    return RunOnPool(task(conn, count)).value_or("");
  }

  std::shared_ptr<StreamConn> conn;
  std::optional<TestConn> peer;
};

TEST_F(FramingTest, SendMsgWritesLengthTypeAndPayload) {
  struct Case {
    std::uint8_t type;
    std::string payload;
    std::string expectedHeader;
  };
  // The explicit size 5 keeps the zero bytes, at which a plain C string would end. The 258-byte
  // payload needs two length bytes, 01 02, and so shows their order.
  const Case cases[] = {
      {4, "abc", std::string("\x00\x00\x00\x03\x04", 5)},
      {1, "", std::string("\x00\x00\x00\x00\x01", 5)},
      {4, std::string(258, 'x'), std::string("\x00\x00\x01\x02\x04", 5)},
  };
  for (const auto& testCase : cases) {
    auto task = [](std::shared_ptr<StreamConn> connection, std::uint8_t type,
                   std::string payload) -> asio::awaitable<Result<>> {
      co_return co_await SendMsg(*connection, type, payload);
    };
    auto sent = RunOnPool(task(conn, testCase.type, testCase.payload));
    ASSERT_TRUE(sent && *sent);
    auto written = peer->ReadExactly(5 + testCase.payload.size());
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, testCase.expectedHeader + testCase.payload);
  }
}

// A frame far larger than the socket's buffer: the part written at once and the rest, written
// as the peer reads, arrive whole and in order.
TEST_F(FramingTest, SendMsgWritesAFrameLargerThanTheSocketBuffer) {
  // 8 MiB is 8388608 bytes, below the 10485760 allowed. The pattern repeats every 247 bytes, which
  // does not divide a power of two, so a block of such a size that was lost or swapped would show
  // up.
  std::string payload(8 << 20, '\0');
  for (std::size_t index = 0; index < payload.size(); ++index) payload[index] = char(index % 247);
  auto task = [](std::shared_ptr<StreamConn> connection,
                 const std::string* payload) -> asio::awaitable<Result<>> {
    co_return co_await SendMsg(*connection, 4, *payload);
  };
  // The send is started without waiting for it, because it can finish only while this thread
  // reads. The coroutine holds a pointer to payload, which must outlive it.
  auto sent = asio::co_spawn(conn->Executor(), task(conn, &payload), asio::use_future);
  EXPECT_EQ(peer->ReadExactly(5 + payload.size(), std::chrono::seconds(30)),
            header(static_cast<std::uint32_t>(payload.size()), 4) + payload);
  ASSERT_EQ(sent.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(sent.get());
}

TEST_F(FramingTest, ReadsFramesArrivingPieceByPieceAndLeavesTheRest) {
  auto pending = startRead();
  std::string frame = header(6, 4) + "conn-7";
  // Each piece is held back until the reader has shown it is still waiting for more.
  for (std::string piece : {frame.substr(0, 2), frame.substr(2, 3), frame.substr(5, 1),
                            frame.substr(6, 2), frame.substr(8)}) {
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    ASSERT_TRUE(peer->Write(piece));
  }
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  auto first = pending.get();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->type, 4);
  EXPECT_EQ(first->payload, "conn-7");

  // Two frames and raw bytes in one write: each read takes exactly one frame.
  ASSERT_TRUE(peer->Write(header(0, 9) + header(3, 1) + "abc" + "raw bytes"));
  auto empty = readMsg();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->type, 9);
  EXPECT_EQ(empty->payload, "");
  auto second = readMsg();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, "abc");
  EXPECT_EQ(readRaw(64), "raw bytes");
}

TEST_F(FramingTest, AcceptsTheLimitAndRefusesMoreBeforeReadingThePayload) {
  std::string limitPayload(kMaxPayloadLength, 'p');
  // The write runs on a thread of its own because 10 MiB may not fit in the socket buffers, and it
  // would then block until the reader takes some. The thread uses limitPayload by reference.
  auto writer = std::async(
      std::launch::async, [&] { return peer->Write(header(kMaxPayloadLength, 4) + limitPayload); });
  auto atLimit = readMsg();
  ASSERT_TRUE(writer.get());
  ASSERT_TRUE(atLimit) << atLimit.error().Text();
  EXPECT_EQ(atLimit->payload.size(), kMaxPayloadLength);

  ASSERT_TRUE(peer->Write(header(kMaxPayloadLength + 1, 4) + "left unread"));
  auto overLimit = readMsg();
  ASSERT_FALSE(overLimit);
  EXPECT_EQ(overLimit.error().Text(), "message too large: 10485761 > 10485760");
  // The refused read took the five header bytes and nothing else. Taking the rest here also lets
  // the next header start at the front of the stream.
  EXPECT_EQ(readRaw(64), "left unread");

  // The highest length has all 32 bits set. Held in a signed 32-bit integer it would be -1 and
  // pass a plain check against the limit.
  ASSERT_TRUE(peer->Write(std::string("\xff\xff\xff\xff\x04", 5)));
  auto highest = readMsg();
  ASSERT_FALSE(highest);
  EXPECT_EQ(highest.error().Text(), "message too large: 4294967295 > 10485760");
}

// Each row: what the peer writes before it ends the stream, and the reader's error.
TEST(FramingEndTest, ReportsWhereTheStreamEnded) {
  struct Case {
    std::string written;
    bool reset;
    std::string expected;
  };
  // The stream may end before the first byte of a header or of a payload, which gives "EOF", or
  // partway through either, which gives "unexpected EOF". So a header announcing 10 bytes with
  // none after it still reports "EOF", but with 4 of them it does not.
  const Case cases[] = {
      {"", false, "EOF"},
      {std::string("\x00\x00\x00", 3), false, "unexpected EOF"},
      {header(10, 4), false, "EOF"},
      {header(10, 4) + "abcd", false, "unexpected EOF"},
      {header(10, 4) + "abcd", true, ErrorCodeText(asio::error::connection_reset)},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.expected);
    // Wine reports a reset after data as the end of the stream.
    if (testCase.reset && UnderWine()) continue;
    auto conn = connectionEndedAfter(testCase.written, testCase.reset);
    ASSERT_TRUE(conn);
    auto read = asio::co_spawn(conn->Executor(), ReadMsg(*conn), asio::use_future);
    ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
    auto result = read.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), testCase.expected);
    StreamConn::CloseFromAnyThread(conn);
  }
}

TEST_F(FramingTest, ClosingTheConnectionWakesABlockedRead) {
  auto pending = startRead();
  // Only 2 of the 10 announced bytes arrive, so the read is stuck inside the payload when the
  // close comes from this thread. TearDown then closes the same connection a second time.
  ASSERT_TRUE(peer->Write(header(10, 4) + "ab"));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  StreamConn::CloseFromAnyThread(conn);
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(pending.get());
}

// A FrameReader returns the frames of a burst one by one, waits for the rest of a frame that
// came in pieces, and refuses an oversized one before its payload.
TEST_F(FramingTest, AFrameReaderTakesBurstsAndPiecesAlike) {
  // One reader serves all the calls, since bytes it may have taken beyond a frame would be lost
  // with it. Shared ownership keeps it alive for a coroutine still running.
  auto reader = std::make_shared<FrameReader>(*conn);
  auto next = [&] {
    return asio::co_spawn(
        conn->Executor(),
        [reader]() -> asio::awaitable<Result<Message>> { co_return co_await reader->Next(); },
        asio::use_future);
  };
  auto wait = [](std::future<Result<Message>>& pending) -> Result<Message> {
    if (pending.wait_for(kWait) != std::future_status::ready) return Fail("test: read timed out");
    return pending.get();
  };
  std::string big(100000, 'b');
  std::string fourth = header(6, 4) + "conn-9";
  // The burst holds three whole frames and the first 3 bytes of a fourth, so the fourth call
  // starts with its length incomplete.
  ASSERT_TRUE(peer->Write(header(6, 4) + "conn-1" + header(0, 9) + header(big.size(), 4) + big +
                          fourth.substr(0, 3)));
  struct Expected {
    std::uint8_t type;
    std::string payload;
  };
  for (const Expected& expected : {Expected{4, "conn-1"}, Expected{9, ""}, Expected{4, big}}) {
    auto pending = next();
    auto message = wait(pending);
    ASSERT_TRUE(message) << message.error().Text();
    EXPECT_EQ(message->type, expected.type);
    EXPECT_EQ(message->payload, expected.payload);
  }
  auto pending = next();
  // The first piece ends the header and brings one payload byte, "c"; the second brings the other
  // five.
  for (std::string piece : {fourth.substr(3, 3), fourth.substr(6)}) {
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    ASSERT_TRUE(peer->Write(piece));
  }
  auto last = wait(pending);
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(last->payload, "conn-9");

  // No payload follows the header, so a reader that waited for one before refusing would time out
  // here.
  ASSERT_TRUE(peer->Write(header(kMaxPayloadLength + 1, 4)));
  auto refusing = next();
  auto overLimit = wait(refusing);
  ASSERT_FALSE(overLimit);
  EXPECT_EQ(overLimit.error().Text(), "message too large: 10485761 > 10485760");
}

// Each row: what the peer writes before it ends the stream, the frames a FrameReader returns
// first, and its error after them: the same errors as ReadMsg's.
TEST(FramingEndTest, AFrameReaderReportsWhereTheStreamEnded) {
  struct Case {
    std::string written;
    bool reset;
    std::size_t frames;
    std::string expected;
  };
  // The rows with one frame show that the rules start afresh after a whole frame: "ab" is
  // returned, and the header for 3 more bytes then ends in "EOF" with none of them and "unexpected
  // EOF" with one.
  const Case cases[] = {
      {"", false, 0, "EOF"},
      {std::string("\x00\x00\x00", 3), false, 0, "unexpected EOF"},
      {header(10, 4), false, 0, "EOF"},
      {header(10, 4) + "abcd", false, 0, "unexpected EOF"},
      {header(2, 4) + "ab", false, 1, "EOF"},
      {header(2, 4) + "ab" + header(3, 4), false, 1, "EOF"},
      {header(2, 4) + "ab" + header(3, 4) + "a", false, 1, "unexpected EOF"},
      {header(10, 4) + "abcd", true, 0, ErrorCodeText(asio::error::connection_reset)},
  };
  for (const auto& testCase : cases) {
    // Several rows expect the same text, so the number of bytes written is traced too, to tell
    // them apart.
    SCOPED_TRACE(testCase.written.size());
    SCOPED_TRACE(testCase.expected);
    // Wine reports a reset after data as the end of the stream.
    if (testCase.reset && UnderWine()) continue;
    auto conn = connectionEndedAfter(testCase.written, testCase.reset);
    ASSERT_TRUE(conn);
    auto readAll = [](std::shared_ptr<StreamConn> connection)
        -> asio::awaitable<std::pair<std::size_t, Result<Message>>> {
      FrameReader reader(*connection);
      std::size_t frames = 0;
      // The loop ends at the first error, which the ended stream is sure to bring. The frames
      // counted before it show that data received ahead of the end is still delivered.
      for (;;) {
        auto message = co_await reader.Next();
        if (!message) co_return std::pair{frames, std::move(message)};
        ++frames;
      }
    };
    auto read = asio::co_spawn(conn->Executor(), readAll(conn), asio::use_future);
    ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
    auto [frames, result] = read.get();
    EXPECT_EQ(frames, testCase.frames);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), testCase.expected);
    StreamConn::CloseFromAnyThread(conn);
  }
}

}  // namespace
}  // namespace dovetun::testing
