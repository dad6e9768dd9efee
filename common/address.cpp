#include "common/address.h"

namespace dovetun {
namespace {

Error addressError(std::string_view address, std::string_view problem) {
  return Error("address " + std::string(address) + ": " + std::string(problem));
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return Fail(addressError(address, "missing port in address"));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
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
  if (PortOutOfRange(port)) return Fail(addressError(address, "invalid port"));
  return std::pair{std::string(host), std::string(port)};
}

bool PortOutOfRange(std::string_view port) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::size_t first = port.find_first_not_of('0');
  if (first == std::string_view::npos) return false;
  std::string_view digits = port.substr(first);
  return digits.size() > 5 || std::stoul(std::string(digits)) > 65535;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // The host must come without brackets, since "[::1]" would gain a second pair.
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace dovetun
