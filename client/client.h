#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/dial_retry.h"
#include "client/tunnel_traffic.h"
#include "common/context.h"
#include "common/descriptors.h"
#include "common/error.h"
#include "common/log.h"

namespace dovetun {

class StreamConn;

// The seven text fields of a run, copied from a configuration, and where its log lines go besides
// standard error; never changed once Start begins.
struct ClientFields {
  std::string serverAddr;  // control address, host:port
  std::string tunnelAddr;  // bare tunnel port on the server's host
  std::string localAddr;   // local service, host:port
  std::string subdomain;
  std::string proto;  // "http", "tcp", "udp" or "tcp+udp"
  std::string proxyPort;
  std::string auth;
  LogCopyPtr logCopy{};  // none: standard error only
};

// What a registered run has seen so far.
struct RunFigures {
  std::chrono::system_clock::time_point registeredAt;
  VisitorFigures visitors;
};

// Serves one configuration against one relay server, for one run.
class Client {
 public:
  // How long a registration waits for the server's reply: a server that accepts and never
  // answers would otherwise hold the run for ever.
  static constexpr std::chrono::seconds kRegistrationTimeout{30};

  explicit Client(ClientFields fields,
                  std::chrono::milliseconds registrationTimeout = kRegistrationTimeout);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs one run on the calling thread and returns when it has ended: succeeds only when the
  // request loop ended after ctx cancelled the run; otherwise returns the error that
  // ended it. Requests already handed over go on after it returns. With retry, a dial of the
  // control connection that fails at the network level is made again for as long as retry asks.
  Result<> Start(ContextPtr ctx, DialRetry* retry = nullptr);
  // Performs one run as part of the awaiting task, on its executor, without blocking a thread:
  // dials the control connection once (events->Connected once it is open; Again is not asked),
  // then registers and serves as Start does, on the connection's loop. Returns as Start does;
  // a failed dial returns the dial's error.
  asio::awaitable<Result<>> Run(ContextPtr ctx, DialRetry* events);
  bool IsRunning();
  // Tells whether the server has accepted this run's registration.
  bool HasRegistered() const { return wasRegistered.load(); }
  const ClientFields& Fields() const { return fields; }
  // The run's figures since the server accepted its registration; none before. Visitors served
  // after the run ended still count.
  std::optional<RunFigures> Figures();

 private:
  // The rest of a run on the control connection's loop: register, then the request loop.
  asio::awaitable<Result<>> run(ContextPtr clientContext, std::shared_ptr<StreamConn> control,
                                DialRetry* retry);
  // Sends the registration and reads the reply; fails with the write or read error, with
  // "server rejected registration", or, closing the connection, with "no reply to the
  // registration within 30 s" when no reply came within registrationTimeout.
  asio::awaitable<Result<>> registerRun(std::shared_ptr<StreamConn> control);
  // The request loop: hands each admitted connection request over to be served on its own and
  // returns the read error that ended the loop.
  asio::awaitable<Error> serveRequests(StreamConn& control, std::string serverHost);

  const ClientFields fields;
  const std::chrono::milliseconds registrationTimeout;
  std::mutex mu;
  bool running = false;
  std::optional<std::chrono::system_clock::time_point> registeredAt;  // under mu
  std::atomic<bool> wasRegistered{false};
  const std::shared_ptr<TunnelTraffic> traffic = std::make_shared<TunnelTraffic>();
};

}  // namespace dovetun
