#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "desktop/metrics/metrics_address.h"
#include "desktop/metrics/metrics_source.h"

namespace dovetun {

// Serves GET /metrics over HTTP/1.1 on the shared event loops, with the figures of a source set
// later (none yet: no runs). Each connection gets one answer and is closed; a request that is
// not a GET of /metrics, is larger than kRequestLimit or does not come whole within
// kRequestTimeout is answered with a small error (400, 404, 405, 431, 408) and closed.
class MetricsServer {
 public:
  static constexpr std::size_t kRequestLimit = 8192;
  static constexpr std::chrono::seconds kRequestTimeout{10};

  // Listens on address; fails with "metrics on HOST:PORT: <error>".
  static Result<std::unique_ptr<MetricsServer>> Start(
      const MetricsAddress& address, std::chrono::milliseconds requestTimeout = kRequestTimeout);
  // Stops listening; connections already taken end within kRequestTimeout.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // "HOST:PORT" as it listens, the port the system chose included.
  std::string Address() const;
  // Sets where the figures come from; nullptr: no runs.
  void SetSource(MetricsSource source);

  struct State;

 private:
  explicit MetricsServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state;
};

// Returns the answer to one HTTP request (its head, up to the empty line) with the figures of
// source: "HTTP/1.1 200 OK" with the text, or an error status.
std::string MetricsAnswer(std::string_view request, const MetricsSource& source);

}  // namespace dovetun
