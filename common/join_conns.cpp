/*
 * Lets a coroutine await StartJoin by making its completion callback resume the suspended task.
 */
#include "common/join_conns.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

namespace dovetun {

asio::awaitable<void> JoinConns(std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b,
                                std::shared_ptr<RelayTraffic> traffic) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto resume) {
        // Moving from reference captures works because the parameters live in the coroutine frame,
        // which outlasts this call.
        StartJoin(std::move(a), std::move(b), std::move(traffic),
                  [resume = std::move(resume)]() mutable { std::move(resume)(); });
      },
      asio::use_awaitable);
}

}  // namespace dovetun
