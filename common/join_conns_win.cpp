// Copies through a buffer taken only once the source is readable and released when it has
// nothing more to read, so idle connections hold no buffer. A join is a task of its own.
#include "common/join_conns.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>

namespace dovetun {
namespace {

using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kBufferSize = 1 << 16;

asio::awaitable<void> copy(std::shared_ptr<StreamConn> from, std::shared_ptr<StreamConn> to,
                           std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b,
                           ByteCount& written) {
  for (bool open = true; open;) {
    auto [waitError] = co_await from->Socket().async_wait(asio::socket_base::wait_read,
                                                          as_tuple(asio::use_awaitable));
    if (waitError) break;
    auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
    do {
      auto count = co_await from->Read(asio::buffer(buffer.get(), kBufferSize));
      if (!count || !co_await to->Write(asio::buffer(buffer.get(), *count))) {
        open = false;
        break;
      }
      written.Add(*count);
      std::error_code error;
      if (from->Socket().available(error) == 0 || error) break;
    } while (true);
  }
  a->Close();
  b->Close();
}

asio::awaitable<void> joinBoth(std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b,
                               std::shared_ptr<RelayTraffic> traffic) {
  ByteCount& toA = traffic->fromLocal;
  ByteCount& toB = traffic->toLocal;
  co_await (copy(b, a, a, b, toA) && copy(a, b, a, b, toB));
}

}  // namespace

void StartJoin(std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b,
               std::shared_ptr<RelayTraffic> traffic, JoinDone done) {
  // Without a caller's counts, the relay counts into its own, which nobody reads.
  if (!traffic) traffic = std::make_shared<RelayTraffic>();
  auto executor = a->Executor();
  asio::co_spawn(executor, joinBoth(std::move(a), std::move(b), std::move(traffic)),
                 [done = std::move(done)](std::exception_ptr) mutable { done(); });
}

}  // namespace dovetun
