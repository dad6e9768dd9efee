#pragma once

#include <mutex>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace dovetun {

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

// Serves one configuration against one relay server, for one run.
class Client {
 public:
  explicit Client(ClientFields fields);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs one run on the calling thread and returns when it has ended: succeeds only when the
  // request loop ended after ctx (or Stop) cancelled the run; otherwise returns the error that
  // ended it. Requests already handed over go on after it returns.
  Result<> Start(ContextPtr ctx);
  // Cancels the run and reports it as not running at once.
  void Stop();
  bool IsRunning();

  const ClientFields& Fields() const { return fields; }

 private:
  const ClientFields fields;
  std::mutex mu;
  bool running = false;
  ContextPtr cancel;  // the client context; Cancel() is its cancel operation
};

}  // namespace dovetun
