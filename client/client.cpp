#include "client/client.h"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <exception>
#include <future>

#include "common/address.h"
#include "common/datagram_conn.h"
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

void ignoreFailure(std::exception_ptr) {}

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

}  // namespace

Client::Client(ClientFields fields) : fields(std::move(fields)) {}

bool Client::IsRunning() {
  std::lock_guard lock(mu);
  return running;
}

void Client::Stop() {
  std::lock_guard lock(mu);
  if (cancel) {
    cancel->Cancel();
    cancel.reset();
  }
  running = false;
}

Result<> Client::Start(ContextPtr ctx) {
  ContextPtr clientContext = Context::WithCancel(ctx);
  {
    std::lock_guard lock(mu);
    cancel = clientContext;
    running = true;
  }
  auto done = std::make_shared<std::promise<Result<>>>();
  auto future = done->get_future();
  asio::co_spawn(IoPool::Shared().Next(), run(clientContext),
                 [done](std::exception_ptr failure, Result<> result) {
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
  Result<> result = future.get();
  {
    std::lock_guard lock(mu);
    running = false;
  }
  return result;
}

asio::awaitable<Result<>> Client::run(ContextPtr clientContext) {
  auto dialed = co_await DialTCP(fields.serverAddr);
  if (!dialed) co_return Fail(dialed.error());
  std::shared_ptr<StreamConn> control = *dialed;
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
  std::string serverHost = split->first;

  std::string registration =
      fields.auth + "|" + fields.subdomain + "|" + fields.proto + "|" + fields.proxyPort;
  if (auto sent = co_await SendMsg(*control, MsgRegister, registration); !sent) {
    co_return fail(sent.error());
  }
  auto reply = co_await ReadMsg(*control);
  if (!reply) co_return fail(reply.error());
  if (reply->type == MsgRejected) co_return fail(Error("server rejected registration"));
  Log("registered as " + fields.subdomain + " (proto=" + fields.proto +
      "), waiting for connections...");

  auto sharedFields = std::make_shared<const ClientFields>(fields);
  auto settingUp = std::make_shared<std::atomic<int>>(0);
  auto controlExecutor = co_await asio::this_coro::executor;
  Error readError("");
  for (;;) {
    auto message = co_await ReadMsg(*control);
    if (!message) {
      readError = message.error();
      break;
    }
    Log("received message type=" + std::to_string(message->type) + ", payload=" + message->payload);
    if (message->type == MsgNewConn) {
      bool inPlace = settingUp->fetch_add(1, std::memory_order_relaxed) < kSetupsServedInPlace;
      asio::co_spawn(
          inPlace ? controlExecutor : IoPool::Shared().Next(),
          handleNewConn(sharedFields, std::move(message->payload), serverHost, settingUp),
          ignoreFailure);
    }
  }
  control->Close();
  if (clientContext->IsDone()) co_return Result<>();
  Log("read message error: " + readError.Text());
  co_return Fail(std::move(readError));
}

asio::awaitable<void> Client::handleNewConn(std::shared_ptr<const ClientFields> fields,
                                            std::string connId, std::string serverHost,
                                            std::shared_ptr<std::atomic<int>> settingUp) {
  SetupCount setup(std::move(settingUp));
  Log("received new conn request, connID=" + connId + ", connecting to tunnel");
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
  Log("connID sent, handling " + mode + " connection");
  setup.Done();
  if (mode == "udp") {
    co_await handleUDP(fields, tunnel);
  } else {
    co_await handleTCP(fields, tunnel);
  }
  tunnel->Close();
}

asio::awaitable<void> Client::handleTCP(std::shared_ptr<const ClientFields> fields,
                                        std::shared_ptr<StreamConn> tunnel) {
  Log("dialing local service at " + fields->localAddr);
  auto dialed = co_await DialTCP(fields->localAddr);
  if (!dialed) {
    Log("local dial error: " + dialed.error().Text());
    co_return;
  }
  std::shared_ptr<StreamConn> local = *dialed;
  Log("local service connected, starting data relay");
  co_await JoinConns(tunnel, local);
  Log("data relay finished");
  local->Close();
}

asio::awaitable<void> Client::handleUDP(std::shared_ptr<const ClientFields> fields,
                                        std::shared_ptr<StreamConn> tunnel) {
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
  co_await RelayUDP(tunnel, *datagrams);
  (*datagrams)->Close();
}

}  // namespace dovetun
