#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "common/stream_conn.h"
#include "common/traffic.h"

namespace dovetun {

// Splices two connections that live on the calling task's executor: bytes read from either are
// written to the other, both directions at once. The first direction to end (end of stream or
// any failure) closes a, then b, which ends the other direction at once; there is no half-close.
// Returns when both directions have ended; errors are not reported. With traffic, the bytes
// written to b count as toLocal and those written to a as fromLocal.
asio::awaitable<void> JoinConns(std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b,
                                std::shared_ptr<RelayTraffic> traffic = nullptr);

}  // namespace dovetun
