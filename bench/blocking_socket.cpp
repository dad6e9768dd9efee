/*
 * Blocking TCP for the load tests: an address is parsed, a connection opened, and whole buffers
 * are sent or received. The limits set on the socket before connecting also bound each later send
 * and receive, so a stalled peer shows up as a failed call. The caller owns the returned
 * descriptor and closes it.
 */
#include "bench/blocking_socket.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace dovetun::bench {

std::optional<sockaddr_in> ParseIPv4(const std::string& address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in result{};
  result.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &result.sin_addr) != 1) {
    return std::nullopt;
  }
  try {
    result.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  } catch (...) {
    return std::nullopt;
  }
  return result;
}

int ConnectBlocking(const sockaddr_in& address, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{};
  // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close may overwrite errno, which has to describe the failed connect.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, a peer that has closed would end the process by SIGPIPE.
    ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool ReadExact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t received = ::recv(fd, data, size, 0);
    if (received < 0 && errno == EINTR) continue;
    // Zero is end of stream; a time-out arrives as -1 with EAGAIN.
    if (received <= 0) return false;
    data += received;
    size -= static_cast<std::size_t>(received);
  }
  return true;
}

}  // namespace dovetun::bench
