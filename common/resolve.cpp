// Lookups run on threads of their own rather than through an asynchronous DNS library: only the
// system's resolver honours every source and setting the user has (the hosts file, the name
// service switch, Windows' own resolver), and no such library is packaged for the Windows build.
#include "common/resolve.h"

#include <asio/detail/socket_ops.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace dovetun {
namespace {

using asio::experimental::as_tuple;
using asio::ip::tcp;
namespace socket_ops = asio::detail::socket_ops;

// One lookup under way, shared by everyone waiting for its answer.
struct Lookup {
  std::mutex mu;
  bool done = false;
  ResolvedName answer;
  std::uint64_t nextWaiter = 1;
  std::map<std::uint64_t, std::function<void()>> wakers;  // by waiter
};

struct LookupsUnderWay {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Lookup>> byKey;
};

// Never destroyed: abandoned lookup threads may finish while the process exits.
LookupsUnderWay& lookupsUnderWay() {
  static LookupsUnderWay* shared = new LookupsUnderWay;
  return *shared;
}

ResolvedName lookUp(const std::string& host, const std::string& port, SocketKind kind) {
  // The hints Asio's resolver uses, so the answers stay the same.
  asio::detail::addrinfo_type hints{};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = kind == SocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_protocol = kind == SocketKind::Stream ? IPPROTO_TCP : IPPROTO_UDP;
  asio::detail::addrinfo_type* list = nullptr;
  ResolvedName resolved;
  socket_ops::getaddrinfo(host.c_str(), port.c_str(), hints, &list, resolved.error);
  for (auto* entry = list; entry && !resolved.error; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::size_t size = std::min<std::size_t>(entry->ai_addrlen, endpoint.capacity());
    std::memcpy(endpoint.data(), entry->ai_addr, size);
    endpoint.resize(size);
    resolved.endpoints.push_back(endpoint);
  }
  if (list) socket_ops::freeaddrinfo(list);
  return resolved;
}

void runLookup(std::string key, std::string host, std::string port, SocketKind kind,
               std::shared_ptr<Lookup> lookup) {
  ResolvedName answer = lookUp(host, port, kind);
  {
    LookupsUnderWay& underWay = lookupsUnderWay();
    std::lock_guard lock(underWay.mu);
    underWay.byKey.erase(key);
  }
  std::map<std::uint64_t, std::function<void()>> wakers;
  {
    std::lock_guard lock(lookup->mu);
    lookup->done = true;
    lookup->answer = std::move(answer);
    wakers.swap(lookup->wakers);
  }
  for (auto& [waiter, wake] : wakers) wake();
}

// Returns the lookup of host, port and kind under way, starting one if none is.
std::shared_ptr<Lookup> joinLookup(const std::string& host, const std::string& port,
                                   SocketKind kind) {
  std::string key = std::to_string(static_cast<int>(kind)) + '\n' + port + '\n' + host;
  LookupsUnderWay& underWay = lookupsUnderWay();
  std::lock_guard lock(underWay.mu);
  auto& lookup = underWay.byKey[key];
  if (lookup) return lookup;
  lookup = std::make_shared<Lookup>();
  try {
    std::thread(runLookup, key, host, port, kind, lookup).detach();
  } catch (const std::system_error& failure) {
    auto failed = std::make_shared<Lookup>();
    failed->done = true;
    failed->answer.error = failure.code();
    underWay.byKey.erase(key);
    return failed;
  }
  return lookup;
}

}  // namespace

asio::awaitable<ResolvedName> ResolveName(std::string host, std::string port, SocketKind kind,
                                          std::chrono::steady_clock::time_point deadline,
                                          ContextPtr cancel) {
  auto lookup = joinLookup(host, port, kind);
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  // The timer belongs to this task's executor, so it is only ever cancelled there.
  auto wake = [executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); };
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t waiter = 0;
  {
    std::lock_guard lock(lookup->mu);
    if (lookup->done) co_return lookup->answer;
    waiter = lookup->nextWaiter++;
    lookup->wakers.emplace(waiter, wake);
  }
  Context::Registration watch;
  if (cancel) {
    watch = cancel->OnDone([wake, cancelled] {
      cancelled->store(true);
      wake();
    });
  }
  co_await timer->async_wait(as_tuple(asio::use_awaitable));
  watch.Reset();
  std::lock_guard lock(lookup->mu);
  if (lookup->done) co_return lookup->answer;
  lookup->wakers.erase(waiter);
  if (cancelled->load()) co_return ResolvedName{asio::error::operation_aborted, {}};
  co_return ResolvedName{asio::error::timed_out, {}};
}

}  // namespace dovetun
