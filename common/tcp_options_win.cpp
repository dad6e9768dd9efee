#include <winsock2.h>
#include <ws2tcpip.h>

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

#include "common/tcp_options.h"

namespace dovetun {

void SetTcpOptions(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  SOCKET handle = socket.native_handle();
  // Time values are in seconds for these options (Windows 10 1709 and later).
  DWORD idle = 15, interval = 15, count = 9;
  setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, reinterpret_cast<const char*>(&idle), sizeof idle);
  setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, reinterpret_cast<const char*>(&interval),
             sizeof interval);
  setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count), sizeof count);
}

}  // namespace dovetun
