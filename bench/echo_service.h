#pragma once

#include <string>

namespace dovetun::bench {

// Listens on host (port 0: one the system picks), prints "port=N" once listening, and echoes
// every connection's bytes back until the peer closes; runs until the process is signalled.
// Returns the exit status.
int RunEchoService(const std::string& host, unsigned short port);

}  // namespace dovetun::bench
