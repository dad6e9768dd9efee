/*
 * Turns a text into a host and a port: a text without a colon is taken whole as the port, anything
 * else goes through SplitHostPort, and both parts are then checked.
 */
#include "desktop/metrics/metrics_address.h"

#include <asio/ip/address.hpp>
#include <charconv>
#include <system_error>

#include "common/address.h"

namespace dovetun {

Result<MetricsAddress> ParseMetricsAddress(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  std::string host = "127.0.0.1";
  std::string port(text);
  if (text.find(':') != std::string_view::npos) {
    Result<std::pair<std::string, std::string>> split = SplitHostPort(text);
    if (!split) return Fail(Error::Wrap(quoted, std::move(split).error()));
    if (!split->first.empty()) host = split->first;
    port = split->second;
  }
  unsigned number = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The end check refuses trailing characters: "90a" parses as 90 but stops before the "a".
  // "70000" fits an unsigned and fails only the range test.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || number > 65535) {
    return Fail(quoted + ": the port is not a number from 0 to 65535");
  }
  std::error_code invalid;
  asio::ip::make_address(host, invalid);
  if (invalid) return Fail(quoted + ": the host is not an IP address");
  return MetricsAddress{.host = host, .port = static_cast<std::uint16_t>(number)};
}

}  // namespace dovetun
