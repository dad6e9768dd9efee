/*
 * Sorts dial errors into those worth another attempt and the rest, by looking the error code up in
 * a fixed list.
 */
#include "client/dial_retry.h"

#include <asio/error.hpp>
#include <initializer_list>
#include <system_error>

namespace dovetun {

bool IsNetworkDialFailure(const Error& dialError) {
  const std::error_code code = dialError.Code();
  // An error without a code, such as one made from text alone, is not retried.
  if (!code) return false;
  for (std::error_code network : std::initializer_list<std::error_code>{
           asio::error::host_not_found, asio::error::host_not_found_try_again, asio::error::no_data,
           asio::error::network_unreachable, asio::error::network_down,
           asio::error::host_unreachable, asio::error::connection_refused,
           asio::error::timed_out}) {
    if (code == network) return true;
  }
  return false;
}

}  // namespace dovetun
