#include "common/dial.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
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

}  // namespace
}  // namespace dovetun::testing
