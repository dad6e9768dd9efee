#include "common/send_now.h"

namespace dovetun {

// Winsock has no per-call non-blocking send: every write goes through the event loop.
std::size_t SendNow(asio::ip::tcp::socket&, asio::const_buffer) { return 0; }

}  // namespace dovetun
