#include "common/dial.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "test_relay_server/test_net.h"

namespace dovetun::testing {
namespace {

// A listener whose accept queue is full drops new handshakes, so a dial to it cannot complete at
// once; once the queue has room, the system's retransmitted handshake gets through.
class FullListener {
 public:
  FullListener() {
    asio::ip::tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(local.protocol());
    acceptor.bind(local);
    acceptor.listen(0);
    filler = TestConn::Connect("127.0.0.1", Port());
  }
  ~FullListener() {
    if (roomMaker.joinable()) roomMaker.join();
  }

  bool IsFull() const { return filler.has_value(); }
  unsigned short Port() const { return acceptor.local_endpoint().port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  // Makes room in the queue in a moment, from a thread of its own.
  void MakeRoomSoon() {
    roomMaker = std::thread([this] {
      std::this_thread::sleep_for(200ms);
      acceptor.accept();
    });
  }

 private:
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::optional<TestConn> filler;
  std::thread roomMaker;
};

TEST(DialTest, WaitsForAConnectionThatIsNotMadeAtOnce) {
  FullListener listener;
  ASSERT_TRUE(listener.IsFull());
  listener.MakeRoomSoon();
  auto dialed = RunOnPool(DialTCP(listener.Address()));
  ASSERT_TRUE(dialed);
  ASSERT_TRUE(*dialed) << dialed->error().Text();
  EXPECT_EQ((**dialed)->Socket().remote_endpoint().port(), listener.Port());
  StreamConn::CloseFromAnyThread(**dialed);
}

struct StartDialOutcome {
  Result<std::shared_ptr<StreamConn>> dialed;
  bool calledWithin = false;  // done ran before StartDialTCP returned
};

// Runs StartDialTCP on a loop of the pool, as code driven by completions does.
std::optional<StartDialOutcome> startDial(std::string address) {
  auto outcome = std::make_shared<std::promise<StartDialOutcome>>();
  auto future = outcome->get_future();
  asio::any_io_executor executor = IoPool::Shared().Next();
  asio::post(executor, [executor, outcome, address] {
    auto returned = std::make_shared<bool>(false);
    StartDialTCP(executor, ParseDialTarget(address),
                 [outcome, returned](Result<std::shared_ptr<StreamConn>> dialed) {
                   outcome->set_value({std::move(dialed), !*returned});
                 });
    *returned = true;
  });
  if (future.wait_for(kWait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// The three ways a dial goes: an IP literal connected at once, one whose connect is still under
// way, and a name that needs a lookup; the last two always answer later.
TEST(StartDialTest, ConnectsLiteralsAtOnceAndTheRestLater) {
  TestListener open("127.0.0.1");
  std::string port = std::to_string(open.Port());
  for (std::string address : {"127.0.0.1:" + port, "localhost:" + port}) {
    SCOPED_TRACE(address);
    auto outcome = startDial(address);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->dialed) << outcome->dialed.error().Text();
    EXPECT_EQ((*outcome->dialed)->Socket().remote_endpoint().port(), open.Port());
    if (address.starts_with("localhost")) {
      EXPECT_FALSE(outcome->calledWithin);
    }
    StreamConn::CloseFromAnyThread(*outcome->dialed);
  }

  FullListener full;
  ASSERT_TRUE(full.IsFull());
  full.MakeRoomSoon();
  auto waited = startDial(full.Address());
  ASSERT_TRUE(waited);
  ASSERT_TRUE(waited->dialed) << waited->dialed.error().Text();
  EXPECT_FALSE(waited->calledWithin);
  StreamConn::CloseFromAnyThread(*waited->dialed);
}

TEST(StartDialTest, FailsAsDialTCPDoes) {
  std::string refused = "127.0.0.1:" + std::to_string(UnusedPort());
  for (std::string address : {refused, std::string("no-port-here")}) {
    SCOPED_TRACE(address);
    auto started = startDial(address);
    auto awaited = RunOnPool(DialTCP(address));
    ASSERT_TRUE(started && awaited);
    ASSERT_FALSE(started->dialed);
    ASSERT_FALSE(*awaited);
    EXPECT_EQ(started->dialed.error().Text(), awaited->error().Text());
    EXPECT_TRUE(started->dialed.error().Text().starts_with("dial tcp " + address + ": "));
  }
}

}  // namespace
}  // namespace dovetun::testing
