/*
 * Splits and joins "host:port" by text alone: neither part is checked to be a real address or
 * number, and either may come back empty.
 */
#include "common/address.h"

namespace dovetun {
namespace {

Error addressError(std::string_view address, std::string_view problem) {
  return Error("address " + std::string(address) + ": " + std::string(problem));
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  // Taking the last colon cuts "[::1]:80" into "[::1]" and "80". A bare "::1" leaves the host ":",
  // which is refused below for its extra colon.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return Fail(addressError(address, "missing port in address"));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    // "[::1]" without a port is cut inside its brackets, into "[:" and "1]", and so fails here.
    if (!host.ends_with(']')) return Fail(addressError(address, "missing ']' in address"));
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return Fail(addressError(address, "unexpected '[' or ']' in address"));
    }
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(addressError(address, "too many colons in address"));
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return Fail(addressError(address, "unexpected '[' or ']' in address"));
  }
  return std::pair{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // The host must come without brackets, since "[::1]" would gain a second pair.
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace dovetun
