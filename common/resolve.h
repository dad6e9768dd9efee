#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "common/context.h"

namespace dovetun {

enum class SocketKind { Stream, Datagram };

struct ResolvedName {
  std::error_code error;
  std::vector<asio::ip::tcp::endpoint> endpoints;  // for SocketKind::Datagram, the same pairs
};

// Looks up host and port with the system's resolver, so the hosts file and every resolver
// setting apply as in any other program. The lookup runs on a thread of its own and the
// calling task only waits for it, so a slow answer holds up no other lookup and no other task;
// lookups of the same name, port and kind under way at the same time share one. The wait ends
// at deadline with asio::error::timed_out, or when cancel (may be null) ends with
// asio::error::operation_aborted; the lookup is then abandoned and its thread ends by itself.
// Otherwise returns the resolver's error or the addresses in its order.
asio::awaitable<ResolvedName> ResolveName(std::string host, std::string port, SocketKind kind,
                                          std::chrono::steady_clock::time_point deadline,
                                          ContextPtr cancel);

}  // namespace dovetun
