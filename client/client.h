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

namespace dovetun {

class StreamConn;

// The seven text fields of a run, copied from a configuration; never changed once Start begins.
struct ClientFields {
  std::string serverAddr;  // control address, host:port
  std::string tunnelAddr;  // bare tunnel port on the server's host
  std::string localAddr;   // local service, host:port
  std::string subdomain;
  std::string proto;  // "http", "tcp", "udp" or "tcp+udp"
  std::string proxyPort;
  std::string auth;
};

// What a registered run has seen so far.
struct RunFigures {
  std::chrono::system_clock::time_point registeredAt;
  VisitorFigures visitors;
};

// Serves one configuration against one relay server, for one run.
class Client {
 public:
  explicit Client(ClientFields fields);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs one run on the calling thread and returns when it has ended: succeeds only when the
  // request loop ended after ctx (or Stop) cancelled the run; otherwise returns the error that
  // ended it. Requests already handed over go on after it returns. With retry, a dial of the
  // control connection that fails at the network level is made again for as long as retry asks.
  Result<> Start(ContextPtr ctx, DialRetry* retry = nullptr);
  // Cancels the run and reports it as not running at once.
  void Stop();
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
  // Sends the registration and reads the reply; fails with the write or read error, or with
  // "server rejected registration".
  asio::awaitable<Result<>> registerRun(StreamConn& control);
  // The request loop: hands each admitted connection request to a task of its own and returns
  // the read error that ended the loop.
  asio::awaitable<Error> serveRequests(StreamConn& control, std::string serverHost);
  // Serves one connection request; its own task, independent of the run and of this object.
  // settingUp, the run's count of requests being set up, already counts this one; it is
  // decreased once the request has sent its id, or when it ends before that. descriptors are the
  // request's share of open files, given back when it ends. Once it has sent its id it counts as
  // a visitor of traffic until it ends.
  static asio::awaitable<void> handleNewConn(std::shared_ptr<const ClientFields> fields,
                                             std::string connId, std::string serverHost,
                                             std::shared_ptr<std::atomic<int>> settingUp,
                                             DescriptorLease descriptors,
                                             std::shared_ptr<TunnelTraffic> traffic);
  // Dials the local service and starts the relay, which then goes on without a task: it holds
  // the tunnel, the visitor and the descriptors until it ends. Returns once the relay has started
  // or the dial failed (the tunnel is then closed).
  static asio::awaitable<void> handleTCP(std::shared_ptr<const ClientFields> fields,
                                         std::shared_ptr<StreamConn> tunnel,
                                         TunnelTraffic::Visitor visitor,
                                         DescriptorLease descriptors);
  static asio::awaitable<void> handleUDP(std::shared_ptr<const ClientFields> fields,
                                         std::shared_ptr<StreamConn> tunnel,
                                         std::shared_ptr<RelayTraffic> counts);

  const ClientFields fields;
  std::mutex mu;
  bool running = false;
  ContextPtr cancel;  // the client context: cancelling it ends the run
  std::optional<std::chrono::system_clock::time_point> registeredAt;  // under mu
  std::atomic<bool> wasRegistered{false};
  const std::shared_ptr<TunnelTraffic> traffic = std::make_shared<TunnelTraffic>();
};

}  // namespace dovetun
