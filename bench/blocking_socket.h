#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace dovetun::bench {

// Parses "a.b.c.d:port"; none when the text is not an IPv4 address with a port.
std::optional<sockaddr_in> ParseIPv4(const std::string& address);

// Connects a blocking socket with no-delay on; every later read, write or connect gives up after
// timeout. Returns the descriptor, or -1 with errno set.
int ConnectBlocking(const sockaddr_in& address, std::chrono::milliseconds timeout);

// Writes all of data; false on failure or time-out.
bool WriteAll(int fd, const char* data, std::size_t size);
// Reads exactly size bytes; false on end of stream, failure or time-out.
bool ReadExact(int fd, char* data, std::size_t size);

}  // namespace dovetun::bench
