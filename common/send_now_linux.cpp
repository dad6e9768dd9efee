/*
 * Tries one send that never waits; a partial count leaves the remainder to the caller.
 */
#include "common/send_now.h"

#include <sys/socket.h>

namespace dovetun {

std::size_t SendNow(asio::ip::tcp::socket& socket, asio::const_buffer bytes) {
  if (!socket.is_open()) return 0;
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
  ssize_t sent = ::send(socket.native_handle(), bytes.data(), bytes.size(),
                        MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

}  // namespace dovetun
