#include <gtest/gtest.h>

#include <future>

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
