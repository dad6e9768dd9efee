/*
 * Runs two loops over one tunnel and one UDP socket, each with its own buffer and byte counter.
 * Either loop stops at its first failed read or send and closes both connections, which fails the
 * other loop's pending operation and lets RelayUDP return.
 */
#include "common/relay_udp.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <memory>

namespace dovetun {
namespace {

using namespace asio::experimental::awaitable_operators;

// Runs once per direction; for the tunnel the second call finds the socket closed and does
// nothing.
void closeBoth(StreamConn& tunnel, DatagramConn& datagrams) {
  tunnel.Close();
  datagrams.Close();
}

asio::awaitable<void> tunnelToDatagrams(std::shared_ptr<StreamConn> tunnel,
                                        std::shared_ptr<DatagramConn> datagrams,
                                        std::shared_ptr<RelayTraffic> traffic) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kMaxDatagramSize);
  // A longer read could not leave as one datagram: its send would fail and end the relay.
  std::error_code noPeer;
  // If the peer can't be read, the endpoint is a default one, which counts as IPv4 and gives the
  // smaller limit.
  std::size_t readSize = MaxDatagramPayload(datagrams->Socket().remote_endpoint(noPeer));
  for (;;) {
    // With 70,000 bytes waiting and an IPv4 peer, one read takes at most 65,507; the rest goes
    // into later datagrams.
    auto count = co_await tunnel->Read(asio::buffer(buffer.get(), readSize));
    if (!count) break;
    if (!co_await datagrams->Send(asio::buffer(buffer.get(), *count))) break;
    // Counted only after the send succeeded, so a failed datagram never shows in the traffic.
    traffic->toLocal.Add(*count);
  }
  closeBoth(*tunnel, *datagrams);
}

asio::awaitable<void> datagramsToTunnel(std::shared_ptr<StreamConn> tunnel,
                                        std::shared_ptr<DatagramConn> datagrams,
                                        std::shared_ptr<RelayTraffic> traffic) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kMaxDatagramSize);
  for (;;) {
    auto count = co_await datagrams->Receive(asio::buffer(buffer.get(), kMaxDatagramSize));
    if (!count) break;
    if (!co_await tunnel->Write(asio::buffer(buffer.get(), *count))) break;
    traffic->fromLocal.Add(*count);
  }
  closeBoth(*tunnel, *datagrams);
}

}  // namespace

std::size_t MaxDatagramPayload(const asio::ip::udp::endpoint& remote) {
  constexpr std::size_t kIpv4Payload = 65535 - 20 - 8;  // IPv4 total length less the headers
  constexpr std::size_t kIpv6Payload = 65535 - 8;       // IPv6 payload length less UDP's header
  const auto& address = remote.address();
  // A mapped address travels in IPv4 packets, so the IPv4 limit applies despite its IPv6 form.
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) return kIpv6Payload;
  return kIpv4Payload;
}

asio::awaitable<void> RelayUDP(std::shared_ptr<StreamConn> tunnel,
                               std::shared_ptr<DatagramConn> datagrams,
                               std::shared_ptr<RelayTraffic> traffic) {
  if (!traffic) traffic = std::make_shared<RelayTraffic>();
  // && waits for both loops, so neither is still using the connections when this returns.
  co_await (tunnelToDatagrams(tunnel, datagrams, traffic) &&
            datagramsToTunnel(tunnel, datagrams, traffic));
}

}  // namespace dovetun
