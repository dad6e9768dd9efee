#include "client/client.h"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <exception>
#include <future>
#include <optional>

#include "common/address.h"
#include "common/datagram_conn.h"
#include "common/descriptors.h"
#include "common/dial.h"
#include "common/framing.h"
#include "common/io_pool.h"
#include "common/join_conns.h"
#include "common/log.h"
#include "common/relay_udp.h"
#include "common/stream_conn.h"

namespace dovetun {
namespace {

// The mode that decides how a request is served: proto, or in "tcp+udp" the id's prefix.
std::string servingMode(const std::string& proto, const std::string& connId) {
  if (proto == "tcp+udp") {
    if (std::size_t colon = connId.find(':'); colon != std::string::npos) {
      return connId.substr(0, colon);
    }
  }
  return proto;
}

// A request task that ends by an exception is a fault of ours: it is logged, not lost.
void logFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& exception) {
    Log(std::string("request ended by internal error: ") + exception.what());
  } catch (...) {
    Log("request ended by internal error");
  }
}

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

// Takes a request out of the run's count of requests being set up, at the latest when its task
// ends.
class SetupCount {
 public:
  explicit SetupCount(std::shared_ptr<std::atomic<int>> settingUp)
      : settingUp(std::move(settingUp)) {}
  SetupCount(const SetupCount&) = delete;
  SetupCount& operator=(const SetupCount&) = delete;
  ~SetupCount() { Done(); }

  void Done() {
    if (settingUp) settingUp->fetch_sub(1, std::memory_order_relaxed);
    settingUp.reset();
  }

 private:
  std::shared_ptr<std::atomic<int>> settingUp;
};

// Runs work on executor and blocks the calling thread until it has ended.
template <typename T>
Result<T> waitOn(asio::any_io_executor executor, asio::awaitable<Result<T>> work) {
  auto done = std::make_shared<std::promise<Result<T>>>();
  auto future = done->get_future();
  asio::co_spawn(executor, std::move(work), [done](std::exception_ptr failure, Result<T> result) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& exception) {
        result = Fail(std::string("internal error: ") + exception.what());
      } catch (...) {
        result = Fail("internal error");
      }
    }
    done->set_value(std::move(result));
  });
  return future.get();
}

}  // namespace

Client::Client(ClientFields fields) : fields(std::move(fields)) {}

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

void Client::Stop() {
  std::lock_guard lock(mu);
  if (cancel) {
    cancel->Cancel();
    cancel.reset();
  }
  running = false;
}

Result<> Client::Start(ContextPtr ctx, DialRetry* retry) {
  ContextPtr clientContext = Context::WithCancel(ctx);
  {
    std::lock_guard lock(mu);
    cancel = clientContext;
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
  if (auto registered = co_await registerRun(*control); !registered) {
    co_return fail(registered.error());
  }
  {
    std::lock_guard lock(mu);
    registeredAt = std::chrono::system_clock::now();
  }
  wasRegistered = true;
  if (retry != nullptr) retry->Registered();
  Log("registered as " + fields.subdomain + " (proto=" + fields.proto +
      "), waiting for connections...");

  Error readError = co_await serveRequests(*control, split->first);
  control->Close();
  if (clientContext->IsDone()) co_return Result<>();
  Log("read message error: " + readError.Text());
  co_return Fail(std::move(readError));
}

asio::awaitable<Result<>> Client::registerRun(StreamConn& control) {
  std::string registration =
      fields.auth + "|" + fields.subdomain + "|" + fields.proto + "|" + fields.proxyPort;
  if (auto sent = co_await SendMsg(control, MsgRegister, registration); !sent) {
    co_return Fail(sent.error());
  }
  auto reply = co_await ReadMsg(control);
  if (!reply) co_return Fail(reply.error());
  if (reply->type == MsgRejected) co_return Fail("server rejected registration");
  co_return Result<>();
}

asio::awaitable<Error> Client::serveRequests(StreamConn& control, std::string serverHost) {
  auto sharedFields = std::make_shared<const ClientFields>(fields);
  auto settingUp = std::make_shared<std::atomic<int>>(0);
  auto controlExecutor = co_await asio::this_coro::executor;
  FrameReader messages(control);
  for (;;) {
    auto message = co_await messages.Next();
    if (!message) co_return message.error();
    Log("received message type=" + std::to_string(message->type) +
        ", payload=" + LoggedText(message->payload));
    if (message->type != MsgNewConn) continue;
    std::optional<DescriptorLease> lease;
    if (std::string refusal = admitRequest(message->payload, lease); !refusal.empty()) {
      Log("refused new conn request, connID=" + LoggedText(message->payload) + ": " + refusal);
      continue;
    }
    bool inPlace = settingUp->fetch_add(1, std::memory_order_relaxed) < kSetupsServedInPlace;
    asio::co_spawn(inPlace ? controlExecutor : IoPool::Shared().Next(),
                   handleNewConn(sharedFields, std::move(message->payload), serverHost, settingUp,
                                 std::move(*lease), traffic),
                   logFailure);
  }
}

asio::awaitable<void> Client::handleNewConn(std::shared_ptr<const ClientFields> fields,
                                            std::string connId, std::string serverHost,
                                            std::shared_ptr<std::atomic<int>> settingUp,
                                            DescriptorLease descriptors,
                                            std::shared_ptr<TunnelTraffic> traffic) {
  SetupCount setup(std::move(settingUp));
  Log("received new conn request, connID=" + LoggedText(connId) + ", connecting to tunnel");
  auto dialed = co_await DialTCP(JoinHostPort(serverHost, fields->tunnelAddr));
  if (!dialed) {
    Log("tunnel dial error: " + dialed.error().Text());
    co_return;
  }
  std::shared_ptr<StreamConn> tunnel = *dialed;
  Log("tunnel connected, sending connID to server");
  std::string mode = servingMode(fields->proto, connId);
  if (auto sent = co_await SendMsg(*tunnel, MsgNewConn, connId); !sent) {
    Log("send connID error: " + sent.error().Text());
    tunnel->Close();
    co_return;
  }
  // The id is not needed after the hand-over; a relay may last for hours.
  std::string().swap(connId);
  Log("connID sent, handling " + mode + " connection");
  setup.Done();
  TunnelTraffic::Visitor visitor(std::move(traffic));
  if (mode == "udp") {
    co_await handleUDP(fields, tunnel, visitor.Counts());
    tunnel->Close();
  } else {
    co_await handleTCP(fields, std::move(tunnel), std::move(visitor), std::move(descriptors));
  }
}

asio::awaitable<void> Client::handleTCP(std::shared_ptr<const ClientFields> fields,
                                        std::shared_ptr<StreamConn> tunnel,
                                        TunnelTraffic::Visitor visitor,
                                        DescriptorLease descriptors) {
  Log("dialing local service at " + fields->localAddr);
  auto dialed = co_await DialTCP(fields->localAddr);
  if (!dialed) {
    Log("local dial error: " + dialed.error().Text());
    tunnel->Close();
    co_return;
  }
  std::shared_ptr<StreamConn> local = *dialed;
  Log("local service connected, starting data relay");
  std::shared_ptr<RelayTraffic> counts = visitor.Counts();
  // The relay closes both connections when it ends; the visitor and the descriptors go with
  // the callback.
  StartJoin(std::move(tunnel), std::move(local), std::move(counts),
            [visitor = std::move(visitor), descriptors = std::move(descriptors)] {
              Log("data relay finished");
            });
}

asio::awaitable<void> Client::handleUDP(std::shared_ptr<const ClientFields> fields,
                                        std::shared_ptr<StreamConn> tunnel,
                                        std::shared_ptr<RelayTraffic> counts) {
  auto resolved = co_await ResolveUDP(fields->localAddr);
  if (!resolved) {
    Log("resolve local udp addr error: " + resolved.error().Text());
    co_return;
  }
  auto datagrams = DialUDP(tunnel->Executor(), *resolved);
  if (!datagrams) {
    Log("local udp dial error: " + datagrams.error().Text());
    co_return;
  }
  co_await RelayUDP(tunnel, *datagrams, std::move(counts));
  (*datagrams)->Close();
}

}  // namespace dovetun
