#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <memory>
#include <string>
#include <utility>

#include "common/dial.h"
#include "common/stream_conn.h"
#include "test_relay_server/test_net.h"

namespace dovetun::testing {

// A StreamConn on the shared pool and the test's end of it.
struct ConnAndPeer {
  std::shared_ptr<StreamConn> conn;
  TestConn peer;
};

// Dials count listeners from one task, so every connection lives on the same executor.
inline asio::awaitable<std::vector<std::shared_ptr<StreamConn>>> dialAll(
    std::vector<unsigned short> ports) {
  std::vector<std::shared_ptr<StreamConn>> connections;
  for (unsigned short port : ports) {
    auto dialed = co_await DialTCP("127.0.0.1:" + std::to_string(port));
    if (!dialed) co_return std::vector<std::shared_ptr<StreamConn>>{};
    connections.push_back(*dialed);
  }
  co_return connections;
}

// Returns count connected pairs whose StreamConns share one executor.
inline std::vector<ConnAndPeer> MakePairs(std::size_t count) {
  std::vector<TestListener> listeners(count);
  std::vector<unsigned short> ports;
  for (auto& listener : listeners) ports.push_back(listener.Port());
  auto connections = RunOnPool(dialAll(ports));
  std::vector<ConnAndPeer> pairs;
  if (!connections || connections->size() != count) return pairs;
  for (std::size_t index = 0; index < count; ++index) {
    auto peer = listeners[index].Accept();
    if (!peer) return {};
    pairs.push_back({(*connections)[index], std::move(*peer)});
  }
  return pairs;
}

}  // namespace dovetun::testing
