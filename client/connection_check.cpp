#include "client/connection_check.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <future>

#include "common/address.h"
#include "common/dial.h"
#include "common/framing.h"
#include "common/io_pool.h"
#include "common/log.h"

namespace dovetun {
namespace {

// Runs work on a loop of the shared pool and blocks the calling thread until it has ended.
Result<> runOnPool(asio::awaitable<Result<>> work) {
  auto done = std::make_shared<std::promise<Result<>>>();
  auto future = done->get_future();
  asio::co_spawn(IoPool::Shared().Next(), std::move(work),
                 [done](std::exception_ptr failure, Result<> result) {
                   if (failure) result = Fail("internal error");
                   done->set_value(std::move(result));
                 });
  return future.get();
}

asio::awaitable<Result<>> registerOnce(ClientFields fields) {
  auto deadline = std::chrono::steady_clock::now() + kCheckTimeout;
  auto dialed = co_await DialTCP(fields.serverAddr);
  if (!dialed) co_return Fail(dialed.error());
  std::shared_ptr<StreamConn> control = *dialed;
  // The answer is waited for a bounded time: closing the connection ends the read.
  asio::steady_timer timer(control->Executor(),
                           std::max(deadline, std::chrono::steady_clock::now() + kCheckReplyLeast));
  auto timedOut = std::make_shared<bool>(false);
  timer.async_wait([control, timedOut](std::error_code error) {
    if (error) return;
    *timedOut = true;
    control->Close();
  });
  std::string registration =
      fields.auth + "|" + fields.subdomain + "|" + fields.proto + "|" + fields.proxyPort;
  Result<Message> reply = Fail("not sent");
  if (Result<> sent = co_await SendMsg(*control, MsgRegister, registration); sent) {
    reply = co_await ReadMsg(*control);
  } else {
    reply = Fail(std::move(sent).error());
  }
  timer.cancel();
  control->Close();
  if (*timedOut) co_return Fail("register: no answer from the server");
  if (!reply) co_return Fail(Error::Wrap("register", std::move(reply).error()));
  if (reply->type == MsgRejected) {
    std::string text = "server rejected registration";
    if (!reply->payload.empty()) text += ": " + LoggedText(reply->payload);
    co_return Fail(std::move(text));
  }
  co_return Result<>();
}

asio::awaitable<Result<>> connectOnce(std::string address) {
  auto dialed = co_await DialTCP(address);
  if (!dialed) co_return Fail(dialed.error());
  (*dialed)->Close();
  co_return Result<>();
}

Result<> checkDatagramAddress(const std::string& address) {
  auto split = SplitHostPort(address);
  if (!split) return Fail(Error::Wrap("invalid local address " + address, split.error()));
  const std::string& port = split->second;
  bool numeric = !port.empty() && port.size() <= 5 &&
                 port.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoul(port) <= 65535;
  if (!numeric || split->first.empty()) {
    return Fail("invalid local address " + address + ": expected host:port with a numeric port");
  }
  return {};
}

}  // namespace

Result<> CheckServer(const ClientFields& fields) { return runOnPool(registerOnce(fields)); }

Result<> CheckLocalService(const ClientFields& fields) {
  if (fields.proto == "udp" || fields.proto == "tcp+udp") {
    DOVETUN_TRY(checkDatagramAddress(fields.localAddr));
  }
  if (fields.proto == "udp") return {};
  return runOnPool(connectOnce(fields.localAddr));
}

}  // namespace dovetun
