#include <gtest/gtest.h>
#include <winsock2.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/tcp_options_win.h"

namespace dovetun {
namespace {

bool keepAliveOn(SOCKET handle) {
  DWORD on = 0;
  int size = sizeof on;
  getsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&on), &size);
  return on != 0;
}

// Windows 7 to 8.1 have no per-socket keep-alive times; the socket control sets them there, and
// turns keep-alive on by itself.
TEST(KeepAliveTest, TheSocketControlSetsTheTimesWhereTheOptionsAreMissing) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  ASSERT_FALSE(keepAliveOn(socket.native_handle()));
  EXPECT_EQ(SetKeepAlive(socket.native_handle(), KeepAliveMethod::SocketControl),
            KeepAliveMethod::SocketControl);
  EXPECT_TRUE(keepAliveOn(socket.native_handle()));
}

TEST(KeepAliveTest, SomeMethodAlwaysTakesEffect) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  EXPECT_NE(SetKeepAlive(socket.native_handle(), KeepAliveMethod::SocketOptions),
            KeepAliveMethod::None);
}

}  // namespace
}  // namespace dovetun
