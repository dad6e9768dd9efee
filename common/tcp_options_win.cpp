#include "common/tcp_options.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: it needs the types declared there.
#include <mstcpip.h>

// The values of ws2ipdef.h (Windows 10 1709 and later), which mingw-w64 10 does not define.
#ifndef TCP_KEEPIDLE
#define TCP_KEEPIDLE 3
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif

#include "common/tcp_options_win.h"

namespace dovetun {
namespace {

constexpr DWORD kKeepAliveSeconds = 15;
constexpr DWORD kKeepAliveProbes = 9;

bool setKeepAliveOption(SOCKET handle, int option, DWORD value) {
  return setsockopt(handle, IPPROTO_TCP, option, reinterpret_cast<const char*>(&value),
                    sizeof value) == 0;
}

}  // namespace

bool SetKeepAliveValues(SOCKET handle) {
  // Times in milliseconds; the number of probes is the system's (10 from Vista on).
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = kKeepAliveSeconds * 1000;
  values.keepaliveinterval = kKeepAliveSeconds * 1000;
  DWORD returned = 0;
  return WSAIoctl(handle, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                  nullptr, nullptr) == 0;
}

KeepAliveMethod SetKeepAlive(SOCKET handle, KeepAliveMethod preferred) {
  // The per-socket options exist from Windows 10 1709 on; Windows 7 to 8.1 refuse them, and
  // there only the socket control sets the times.
  if (preferred == KeepAliveMethod::SocketOptions &&
      setKeepAliveOption(handle, TCP_KEEPIDLE, kKeepAliveSeconds)) {
    setKeepAliveOption(handle, TCP_KEEPINTVL, kKeepAliveSeconds);
    setKeepAliveOption(handle, TCP_KEEPCNT, kKeepAliveProbes);
    return KeepAliveMethod::SocketOptions;
  }
  return SetKeepAliveValues(handle) ? KeepAliveMethod::SocketControl : KeepAliveMethod::None;
}

void SetTcpOptions(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  SetKeepAlive(socket.native_handle(), KeepAliveMethod::SocketOptions);
}

}  // namespace dovetun
