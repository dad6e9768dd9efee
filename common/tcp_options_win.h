#pragma once

#include <winsock2.h>

namespace dovetun {

enum class KeepAliveMethod { SocketOptions, SocketControl, None };

// Sets the keep-alive times of handle (first probe after 15 s of silence, then every 15 s):
// through the per-socket options when preferred is SocketOptions and the system has them,
// otherwise through the SIO_KEEPALIVE_VALS control. Returns the method that took effect, None
// when both failed.
KeepAliveMethod SetKeepAlive(SOCKET handle, KeepAliveMethod preferred);

// Sets the keep-alive times through SIO_KEEPALIVE_VALS; returns whether the system took them.
bool SetKeepAliveValues(SOCKET handle);

}  // namespace dovetun
