#include "common/relay_udp.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <memory>

namespace dovetun {
namespace {

using namespace asio::experimental::awaitable_operators;

void closeBoth(StreamConn& tunnel, DatagramConn& datagrams) {
  tunnel.Close();
  datagrams.Close();
}

asio::awaitable<void> tunnelToDatagrams(std::shared_ptr<StreamConn> tunnel,
                                        std::shared_ptr<DatagramConn> datagrams) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kMaxDatagramSize);
  for (;;) {
    auto count = co_await tunnel->Read(asio::buffer(buffer.get(), kMaxDatagramSize));
    if (!count) break;
    if (!co_await datagrams->Send(asio::buffer(buffer.get(), *count))) break;
  }
  closeBoth(*tunnel, *datagrams);
}

asio::awaitable<void> datagramsToTunnel(std::shared_ptr<StreamConn> tunnel,
                                        std::shared_ptr<DatagramConn> datagrams) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kMaxDatagramSize);
  for (;;) {
    auto count = co_await datagrams->Receive(asio::buffer(buffer.get(), kMaxDatagramSize));
    if (!count) break;
    if (!co_await tunnel->Write(asio::buffer(buffer.get(), *count))) break;
  }
  closeBoth(*tunnel, *datagrams);
}

}  // namespace

asio::awaitable<void> RelayUDP(std::shared_ptr<StreamConn> tunnel,
                               std::shared_ptr<DatagramConn> datagrams) {
  co_await (tunnelToDatagrams(tunnel, datagrams) && datagramsToTunnel(tunnel, datagrams));
}

}  // namespace dovetun
