#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/datagram_conn.h"
#include "common/join_conns.h"
#include "common/relay_udp.h"
#include "tests/common/wire_fixture.h"

namespace dovetun::testing {
namespace {

class JoinConnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pairs = MakePairs(2);
    ASSERT_EQ(pairs.size(), 2u);
    a = pairs[0].conn;
    b = pairs[1].conn;
    peerA.emplace(std::move(pairs[0].peer));
    peerB.emplace(std::move(pairs[1].peer));
    splice = asio::co_spawn(a->Executor(), JoinConns(a, b), asio::use_future);
  }
  void TearDown() override {
    if (!a) return;
    StreamConn::CloseFromAnyThread(a);
    EXPECT_EQ(splice.wait_for(kWait), std::future_status::ready);
  }

  std::shared_ptr<StreamConn> a, b;
  std::optional<TestConn> peerA, peerB;
  std::future<void> splice;
};

TEST_F(JoinConnsTest, CarriesBytesBothWaysAtOnce) {
  ASSERT_TRUE(peerA->Write("hello"));
  EXPECT_EQ(peerB->ReadExactly(5), "hello");
  ASSERT_TRUE(peerB->Write("world!"));
  EXPECT_EQ(peerA->ReadExactly(6), "world!");

  // Several MiB each way, written concurrently, so both directions back up and drain.
  std::string toB(6 << 20, '\0'), toA(5 << 20, '\0');
  for (std::size_t index = 0; index < toB.size(); ++index) toB[index] = char(index * 7 % 251);
  for (std::size_t index = 0; index < toA.size(); ++index) toA[index] = char(index * 3 % 241);
  auto writeA = std::async(std::launch::async, [&] { return peerA->Write(toB); });
  auto writeB = std::async(std::launch::async, [&] { return peerB->Write(toA); });
  auto readA = std::async(std::launch::async, [&] { return peerA->ReadExactly(toA.size()); });
  EXPECT_EQ(peerB->ReadExactly(toB.size()), toB);
  EXPECT_EQ(readA.get(), toA);
  EXPECT_TRUE(writeA.get());
  EXPECT_TRUE(writeB.get());
  EXPECT_EQ(splice.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

TEST_F(JoinConnsTest, OneSideClosingEndsBothDirections) {
  ASSERT_TRUE(peerB->Write("last words"));
  peerB->Close();
  // Bytes sent before the close still arrive; then the other side is closed too.
  EXPECT_EQ(peerA->ReadUntilClosed(), "last words");
  EXPECT_EQ(splice.wait_for(kWait), std::future_status::ready);
}

TEST_F(JoinConnsTest, AResetEndsTheSplice) {
  peerA->Reset();
  EXPECT_TRUE(peerB->ReadUntilClosed());
  EXPECT_EQ(splice.wait_for(kWait), std::future_status::ready);
}

TEST_F(JoinConnsTest, ClosingFromOutsideEndsTheSplice) {
  StreamConn::CloseFromAnyThread(b);
  EXPECT_EQ(splice.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(peerA->ReadUntilClosed());
  EXPECT_TRUE(peerB->ReadUntilClosed());
}

// Turns taken in both directions, one after the other, so each side goes idle between its
// bytes: the join waits again every time, and bytes that come after a pause still move.
TEST_F(JoinConnsTest, IdleSidesThatSendLaterAreHeard) {
  for (int turn = 0; turn < 200; ++turn) {
    std::string ping = "ping " + std::to_string(turn);
    ASSERT_TRUE(peerA->Write(ping));
    ASSERT_EQ(peerB->ReadExactly(ping.size()), ping);
    std::string pong = "pong " + std::to_string(turn) + std::string(std::size_t(turn) * 97, 'p');
    ASSERT_TRUE(peerB->Write(pong));
    ASSERT_EQ(peerA->ReadExactly(pong.size()), pong);
  }
  EXPECT_EQ(splice.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

// A transfer far larger than every buffer on its way, read while it is written, so the
// destination backs up again and again and the bytes held in a pipe wait for it to drain.
TEST_F(JoinConnsTest, CarriesATransferLargerThanEveryBuffer) {
  std::string bytes(48 << 20, '\0');
  for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = char(index * 13 % 253);
  auto write = std::async(std::launch::async, [&] { return peerB->Write(bytes); });
  EXPECT_EQ(peerA->ReadExactly(bytes.size(), std::chrono::seconds(30)), bytes);
  EXPECT_TRUE(write.get());
}

// There is no half-close: a side that ends its sending half has its bytes delivered, and then
// the join ends both connections.
TEST_F(JoinConnsTest, AHalfCloseDeliversItsBytesAndEndsBoth) {
  std::string bytes(3 << 20, 'h');
  ASSERT_TRUE(peerA->Write(bytes));
  peerA->ShutdownWrite();
  EXPECT_EQ(peerB->ReadUntilClosed(), bytes);
  EXPECT_EQ(peerA->ReadUntilClosed(), "");
  EXPECT_EQ(splice.wait_for(kWait), std::future_status::ready);
}

// StartJoin returns at once and calls done once, on the connections' executor, after both
// directions have ended and both connections are closed; not from within the call, even when
// the join ends at once.
TEST(StartJoinTest, CallsDoneOnceAfterBothConnectionsClosed) {
  // How many of the two peers had gone before the join began: with both, it ends while starting.
  for (int endedBefore : {0, 1, 2}) {
    SCOPED_TRACE(endedBefore);
    auto pairs = MakePairs(2);
    ASSERT_EQ(pairs.size(), 2u);
    auto a = pairs[0].conn;
    auto b = pairs[1].conn;
    if (endedBefore >= 1) pairs[1].peer.Close();
    if (endedBefore == 2) pairs[0].peer.Close();
    struct Seen {
      int calls = 0;
      bool onExecutor = false;
      bool bothClosed = false;
      bool calledWithin = false;
    };
    auto seen = std::make_shared<Seen>();
    std::promise<void> doneCalled;
    auto start = [](std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b,
                    std::shared_ptr<Seen> seen,
                    std::promise<void>* doneCalled) -> asio::awaitable<bool> {
      // Each loop of the pool runs on one thread of its own.
      auto executorThread = std::this_thread::get_id();
      StartJoin(a, b, nullptr, [a, b, seen, executorThread, doneCalled] {
        ++seen->calls;
        seen->onExecutor = std::this_thread::get_id() == executorThread;
        seen->bothClosed = !a->Socket().is_open() && !b->Socket().is_open();
        doneCalled->set_value();
      });
      seen->calledWithin = seen->calls > 0;
      co_return true;
    };
    ASSERT_TRUE(
        asio::co_spawn(a->Executor(), start(a, b, seen, &doneCalled), asio::use_future).get());
    if (endedBefore < 2) {
      ASSERT_TRUE(pairs[0].peer.Write("before the end"));
    }
    if (endedBefore == 0) {
      EXPECT_EQ(pairs[1].peer.ReadExactly(14), "before the end");
      pairs[1].peer.Close();
    }
    ASSERT_EQ(doneCalled.get_future().wait_for(kWait), std::future_status::ready);
    if (endedBefore < 2) {
      EXPECT_TRUE(pairs[0].peer.ReadUntilClosed());
    }
    // A task queued on the executor after done ran: what the join still had queued runs first.
    auto later = []() -> asio::awaitable<bool> { co_return true; };
    asio::co_spawn(a->Executor(), later(), asio::use_future).get();
    EXPECT_EQ(seen->calls, 1);
    EXPECT_TRUE(seen->onExecutor);
    EXPECT_TRUE(seen->bothClosed);
    EXPECT_FALSE(seen->calledWithin);
  }
}

// A tunnel (the test holds its far end) relayed to a UDP socket connected to service.
class RelayUDPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pairs = MakePairs(1);
    ASSERT_EQ(pairs.size(), 1u);
    tunnel = pairs[0].conn;
    peer.emplace(std::move(pairs[0].peer));
    auto dialed =
        DialUDP(tunnel->Executor(), {asio::ip::make_address("127.0.0.1"), service.Port()});
    ASSERT_TRUE(dialed);
    datagrams = *dialed;
    relay = asio::co_spawn(tunnel->Executor(), RelayUDP(tunnel, datagrams), asio::use_future);
  }
  void TearDown() override {
    if (!tunnel) return;
    StreamConn::CloseFromAnyThread(tunnel);
    EXPECT_EQ(relay.wait_for(kWait), std::future_status::ready);
  }

  TestUdp service;
  std::shared_ptr<StreamConn> tunnel;
  std::shared_ptr<DatagramConn> datagrams;
  std::optional<TestConn> peer;
  std::future<void> relay;
};

TEST_F(RelayUDPTest, CarriesDatagramsAsBareBytes) {
  ASSERT_TRUE(peer->Write("ping"));
  auto received = service.Receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->first, "ping");

  std::string datagram(1000, 'd');
  ASSERT_TRUE(service.SendTo(datagram, received->second));
  EXPECT_EQ(peer->ReadExactly(1000), datagram);
  // The largest datagram IPv4 carries arrives in one piece.
  ASSERT_TRUE(service.SendTo(std::string(65507, 'm'), received->second));
  EXPECT_EQ(peer->ReadExactly(65507), std::string(65507, 'm'));
}

TEST_F(RelayUDPTest, TheTunnelEndingClosesTheSilentSocket) {
  peer->Close();
  EXPECT_EQ(relay.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(datagrams->Socket().is_open());
}

TEST_F(RelayUDPTest, TheSocketFailingClosesTheTunnel) {
  asio::post(tunnel->Executor(), [socket = datagrams] { socket->Close(); });
  EXPECT_EQ(relay.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(peer->ReadUntilClosed());
}

// Bytes that pile up in the tunnel leave in datagrams no longer than the service's address
// family carries, and the relay goes on.
TEST(RelayUDPLongReadTest, ReadsAtMostOneDatagramsWorth) {
  struct Case {
    std::string host;
    std::size_t largest;
  };
  const Case cases[] = {{"127.0.0.1", 65507}, {"::1", 65527}};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.host);
    auto pairs = MakePairs(1);
    ASSERT_EQ(pairs.size(), 1u);
    std::shared_ptr<StreamConn> tunnel = pairs[0].conn;
    TestConn& peer = pairs[0].peer;
    TestUdp service(testCase.host);
    auto dialed =
        DialUDP(tunnel->Executor(), {asio::ip::make_address(testCase.host), service.Port()});
    ASSERT_TRUE(dialed);
    // Written before the relay starts, so its first read finds more than a datagram carries.
    std::string burst(2 * 65535, '\0');
    for (std::size_t index = 0; index < burst.size(); ++index) burst[index] = char(index % 253);
    ASSERT_TRUE(peer.Write(burst));
    auto relay = asio::co_spawn(tunnel->Executor(), RelayUDP(tunnel, *dialed), asio::use_future);

    std::string received;
    unsigned short relayPort = 0;
    while (received.size() < burst.size()) {
      auto datagram = service.Receive();
      ASSERT_TRUE(datagram) << "received " << received.size() << " of " << burst.size();
      EXPECT_LE(datagram->first.size(), testCase.largest);
      received += datagram->first;
      relayPort = datagram->second;
    }
    EXPECT_EQ(received, burst);
    ASSERT_TRUE(service.SendTo("still here", relayPort));
    EXPECT_EQ(peer.ReadExactly(10), "still here");
    StreamConn::CloseFromAnyThread(tunnel);
    EXPECT_EQ(relay.wait_for(kWait), std::future_status::ready);
  }
}

}  // namespace
}  // namespace dovetun::testing
