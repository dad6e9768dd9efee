#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "common/stream_conn.h"
#include "common/traffic.h"

namespace dovetun {

// Called once when a join has ended.
using JoinDone = std::move_only_function<void()>;

// Splices two connections that live on one executor: bytes read from either are written to the
// other, both directions at once. The first direction to end (end of stream or any failure)
// closes a, then b, which ends the other direction at once; there is no half-close. With traffic,
// the bytes written to b count as toLocal and those written to a as fromLocal. Returns at once;
// done is called on the connections' executor, never from within StartJoin, when both
// directions have ended. An idle join holds no buffer and no task of its own, only its waits for
// the next bytes. Errors are not reported.
void StartJoin(std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b,
               std::shared_ptr<RelayTraffic> traffic, JoinDone done);

// StartJoin for a task on the connections' executor: returns when both directions have ended.
asio::awaitable<void> JoinConns(std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b,
                                std::shared_ptr<RelayTraffic> traffic = nullptr);

}  // namespace dovetun
