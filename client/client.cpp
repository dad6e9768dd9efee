#include "client/client.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <future>
#include <optional>

#include "client/request_setup.h"
#include "common/address.h"
#include "common/descriptors.h"
#include "common/dial.h"
#include "common/framing.h"
#include "common/io_pool.h"
#include "common/log.h"
#include "common/stream_conn.h"

namespace dovetun {
namespace {

// A connection id is a short text; a longer one is refused rather than held for the life of
// its request.
constexpr std::size_t kMaxConnIdLength = 4096;
// Descriptors a request holds: its tunnel connection and its local connection or socket.
constexpr int kRequestDescriptors = 2;

// Returns why a request for connId cannot be served, or an empty text when it can; takes its
// descriptors into lease.
std::string admitRequest(const std::string& connId, std::optional<DescriptorLease>& lease) {
  if (connId.size() > kMaxConnIdLength) {
    return "connection id longer than " + std::to_string(kMaxConnIdLength) + " bytes";
  }
  lease = TakeDescriptors(kRequestDescriptors);
  if (!lease) {
    DescriptorUse use = LastDescriptorUse();
    return "too many open files (" + std::to_string(use.inUse) + " of " +
           std::to_string(use.limit) + " in use, " + std::to_string(use.reserve) +
           " kept for the program)";
  }
  return "";
}

// A request is served on the control connection's loop while few others are being set up (not
// yet past sending their id), which saves a hand-off between threads; a burst of requests whose
// set-ups wait on the network spreads over the pool. On loopback a set-up ends within one turn of
// the loop, so even 64 concurrent visitors stay on one loop, as fast here as spreading them.
// Relaying requests do not count, so a few long transfers stay together on one loop: spread over
// two loops on two cores, they cost 15% more CPU per byte.
constexpr int kSetupsServedInPlace = 2;

// Runs work on executor and blocks the calling thread until it has ended.
template <typename T>
Result<T> waitOn(asio::any_io_executor executor, asio::awaitable<Result<T>> work) {
  auto done = std::make_shared<std::promise<Result<T>>>();
  auto future = done->get_future();
  asio::co_spawn(executor, std::move(work), [done](std::exception_ptr failure, Result<T> result) {
    if (failure) result = Fail(InternalError(failure));
    done->set_value(std::move(result));
  });
  return future.get();
}

}  // namespace

Client::Client(ClientFields fields, std::chrono::milliseconds registrationTimeout)
    : fields(std::move(fields)), registrationTimeout(registrationTimeout) {}

bool Client::IsRunning() {
  std::lock_guard lock(mu);
  return running;
}

std::optional<RunFigures> Client::Figures() {
  std::optional<std::chrono::system_clock::time_point> since;
  {
    std::lock_guard lock(mu);
    since = registeredAt;
  }
  if (!since) return std::nullopt;
  return RunFigures{*since, traffic->Read()};
}

asio::awaitable<Result<>> Client::Run(ContextPtr ctx, DialRetry* events) {
  ContextPtr clientContext = Context::WithCancel(ctx);
  {
    std::lock_guard lock(mu);
    running = true;
  }
  Result<> result;
  auto dialing = DialTCP(fields.serverAddr, clientContext);
  auto dialed = co_await std::move(dialing);
  if (!dialed) {
    result = Fail(dialed.error());
  } else {
    if (events != nullptr) events->Connected();
    std::shared_ptr<StreamConn> control = *dialed;
    auto serving = asio::co_spawn(control->Executor(), run(clientContext, control, events),
                                  asio::use_awaitable);
    result = co_await std::move(serving);
  }
  {
    std::lock_guard lock(mu);
    running = false;
  }
  co_return result;
}

Result<> Client::Start(ContextPtr ctx, DialRetry* retry) {
  ContextPtr clientContext = Context::WithCancel(ctx);
  {
    std::lock_guard lock(mu);
    running = true;
  }
  Result<> result = [&]() -> Result<> {
    for (;;) {
      auto dialed = waitOn(IoPool::Shared().Next(), DialTCP(fields.serverAddr, clientContext));
      if (dialed) {
        if (retry != nullptr) retry->Connected();
        std::shared_ptr<StreamConn> control = *dialed;
        return waitOn(control->Executor(), run(clientContext, control, retry));
      }
      // The retry waits on this thread, between attempts, never on an event loop.
      if (retry == nullptr || !IsNetworkDialFailure(dialed.error()) ||
          !retry->Again(dialed.error())) {
        return Fail(dialed.error());
      }
    }
  }();
  {
    std::lock_guard lock(mu);
    running = false;
  }
  return result;
}

asio::awaitable<Result<>> Client::run(ContextPtr clientContext, std::shared_ptr<StreamConn> control,
                                      DialRetry* retry) {
  // The watcher: ending the client context closes the control connection, which wakes the
  // request loop's read.
  Context::Registration watcher =
      clientContext->OnDone([control] { StreamConn::CloseFromAnyThread(control); });
  auto fail = [&control](Error error) {
    control->Close();
    return Fail(std::move(error));
  };

  auto split = SplitHostPort(fields.serverAddr);
  if (!split) co_return fail(Error::Wrap("parse server addr", split.error()));
  if (auto registered = co_await registerRun(control); !registered) {
    co_return fail(registered.error());
  }
  {
    std::lock_guard lock(mu);
    registeredAt = std::chrono::system_clock::now();
  }
  wasRegistered = true;
  if (retry != nullptr) retry->Registered();
  Log("registered as " + fields.subdomain + " (proto=" + fields.proto +
          "), waiting for connections...",
      fields.logCopy);

  Error readError = co_await serveRequests(*control, split->first);
  control->Close();
  if (clientContext->IsDone()) co_return Result<>();
  Log("read message error: " + readError.Text(), fields.logCopy);
  co_return Fail(std::move(readError));
}

asio::awaitable<Result<>> Client::registerRun(std::shared_ptr<StreamConn> control) {
  std::string registration =
      fields.auth + "|" + fields.subdomain + "|" + fields.proto + "|" + fields.proxyPort;
  if (auto sent = co_await SendMsg(*control, MsgRegister, registration); !sent) {
    co_return Fail(sent.error());
  }
  // A live, silent peer answers keep-alive probes: only a timer ends the wait. It closes the
  // connection (on this executor), which fails the read.
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer timer(control->Executor(), registrationTimeout);
  timer.async_wait([control, timedOut](std::error_code error) {
    if (error) return;
    *timedOut = true;
    control->Close();
  });
  auto reply = co_await ReadMsg(*control);
  timer.cancel();
  if (*timedOut) {
    auto count = registrationTimeout.count();
    co_return Fail(
        "no reply to the registration within " +
        (count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms"));
  }
  if (!reply) co_return Fail(reply.error());
  if (reply->type == MsgRejected) co_return Fail("server rejected registration");
  co_return Result<>();
}

asio::awaitable<Error> Client::serveRequests(StreamConn& control, std::string serverHost) {
  auto sharedFields = std::make_shared<const ClientFields>(fields);
  auto targets = std::make_shared<const RequestTargets>(
      RequestTargets{ParseDialTarget(JoinHostPort(serverHost, fields.tunnelAddr)),
                     ParseDialTarget(fields.localAddr)});
  auto settingUp = std::make_shared<std::atomic<int>>(0);
  auto controlExecutor = co_await asio::this_coro::executor;
  FrameReader messages(control);
  for (;;) {
    auto message = co_await messages.Next();
    if (!message) co_return message.error();
    Log("received message type=" + std::to_string(message->type) +
            ", payload=" + LoggedText(message->payload),
        fields.logCopy);
    if (message->type != MsgNewConn) continue;
    std::optional<DescriptorLease> lease;
    if (std::string refusal = admitRequest(message->payload, lease); !refusal.empty()) {
      Log("refused new conn request, connID=" + LoggedText(message->payload) + ": " + refusal,
          fields.logCopy);
      continue;
    }
    ConnRequest request{.fields = sharedFields,
                        .connId = std::move(message->payload),
                        .targets = targets,
                        .settingUp = settingUp,
                        .descriptors = std::move(*lease),
                        .traffic = traffic};
    if (settingUp->fetch_add(1, std::memory_order_relaxed) < kSetupsServedInPlace) {
      ServeConnRequest(controlExecutor, std::move(request));
    } else {
      asio::any_io_executor executor = IoPool::Shared().Next();
      asio::post(executor, [executor, request = std::move(request)]() mutable {
        ServeConnRequest(executor, std::move(request));
      });
    }
  }
}

}  // namespace dovetun
