#include "common/dial.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <future>
#include <thread>

#include "test_relay_server/test_net.h"

namespace dovetun::testing {
namespace {

// A listener whose accept queue is full drops new handshakes, so a dial to it cannot complete at
// once; once the queue has room, the system's retransmitted handshake gets through.
TEST(DialTest, WaitsForAConnectionThatIsNotMadeAtOnce) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io);
  asio::ip::tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  listener.open(local.protocol());
  listener.bind(local);
  listener.listen(0);
  unsigned short port = listener.local_endpoint().port();
  auto filler = TestConn::Connect("127.0.0.1", port);
  ASSERT_TRUE(filler);

  std::thread makeRoom([&] {
    std::this_thread::sleep_for(200ms);
    listener.accept();
  });
  auto dialed = RunOnPool(DialTCP("127.0.0.1:" + std::to_string(port)));
  makeRoom.join();
  ASSERT_TRUE(dialed);
  ASSERT_TRUE(*dialed) << dialed->error().Text();
  EXPECT_EQ((**dialed)->Socket().remote_endpoint().port(), port);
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

  // A listener whose accept queue is full, as above.
  asio::io_context io;
  asio::ip::tcp::acceptor full(io);
  asio::ip::tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  full.open(local.protocol());
  full.bind(local);
  full.listen(0);
  auto filler = TestConn::Connect("127.0.0.1", full.local_endpoint().port());
  ASSERT_TRUE(filler);
  std::thread makeRoom([&] {
    std::this_thread::sleep_for(200ms);
    full.accept();
  });
  auto waited = startDial("127.0.0.1:" + std::to_string(full.local_endpoint().port()));
  makeRoom.join();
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
