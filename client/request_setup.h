#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <memory>
#include <string>

#include "client/tunnel_traffic.h"
#include "common/descriptors.h"
#include "common/dial.h"

namespace dovetun {

struct ClientFields;

struct RequestTargets {
  DialTarget tunnel;
  DialTarget local;
};

// One connection request of a run, from its arrival to the start of its relay.
struct ConnRequest {
  std::shared_ptr<const ClientFields> fields;
  std::string connId;
  // Where the run's requests dial: the server's tunnel listener and the local service.
  std::shared_ptr<const RequestTargets> targets;
  // The run's count of requests being set up, which already counts this one; decreased once
  // the request has sent its id, or when it ends before that.
  std::shared_ptr<std::atomic<int>> settingUp;
  DescriptorLease descriptors;  // the request's share of open files, given back when it ends
  std::shared_ptr<TunnelTraffic> traffic;
};

// Serves request on executor, independent of the run: dials the tunnel, sends the id, then
// relays to the local service (or, in UDP mode, to its datagrams). Once the id is sent the
// request counts as a visitor of traffic until its relay ends. Driven by completions, so a
// request set up on loopback costs no task; must be called on executor.
void ServeConnRequest(asio::any_io_executor executor, ConnRequest request);

}  // namespace dovetun
