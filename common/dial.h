#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/stream_conn.h"

namespace dovetun {

inline constexpr std::chrono::seconds kDialTimeout{10};

// Connects to "host:port" on the calling task's executor within kDialTimeout (name resolution
// included), trying each resolved address in turn, and turns on no-delay and keep-alive. Fails
// with "dial tcp ADDRESS: " and the split, resolution, connect or time-out error. When cancel
// (may be null) ends during the name's lookup, the dial stops waiting for it and fails as
// cancelled; a connect under way is not interrupted.
asio::awaitable<Result<std::shared_ptr<StreamConn>>> DialTCP(std::string address,
                                                             ContextPtr cancel = nullptr);

using DialDone = std::move_only_function<void(Result<std::shared_ptr<StreamConn>>)>;

// An address to dial many times, parsed once: with its endpoint when it is an IP literal with a
// numeric port, which needs no lookup.
struct DialTarget {
  std::string address;
  std::optional<asio::ip::tcp::endpoint> literal;
};
DialTarget ParseDialTarget(std::string address);

// DialTCP for code driven by completions: done gets what DialTCP returns, on executor. A dial of
// an IP literal that connects within the connect call itself (loopback, often a LAN) needs no
// task and calls done before StartDialTCP returns; every other dial calls it later.
void StartDialTCP(asio::any_io_executor executor, const DialTarget& target, DialDone done);

}  // namespace dovetun
