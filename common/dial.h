#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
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

}  // namespace dovetun
