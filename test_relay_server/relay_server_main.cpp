// Runs the test relay server until SIGINT or SIGTERM. Options (all optional):
//   --host 127.0.0.1 --control-port N --tunnel-port N --public-tcp-port N --public-udp-port N
//   --reply-type N
// Prints "control=N tunnel=N public-tcp=N public-udp=N" once listening.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "test_relay_server/relay_server.h"

// The exit code is 2 for an unknown option name and 0 after a signal.
int main(int argc, char** argv) {
  dovetun::testing::RelayOptions options;
  // Arguments are taken in pairs, and the bound index + 1 < argc guarantees that a value follows
  // each name that is read.
  for (int index = 1; index + 1 < argc; index += 2) {
    std::string_view name = argv[index];
    std::string value = argv[index + 1];
    if (name == "--host") {
      options.host = value;
    } else if (name == "--control-port") {
      options.controlPort = static_cast<unsigned short>(std::stoi(value));
    } else if (name == "--tunnel-port") {
      options.tunnelPort = static_cast<unsigned short>(std::stoi(value));
    } else if (name == "--public-tcp-port") {
      options.publicTcpPort = static_cast<unsigned short>(std::stoi(value));
    } else if (name == "--public-udp-port") {
      options.publicUdpPort = static_cast<unsigned short>(std::stoi(value));
    } else if (name == "--reply-type") {
      options.replyType = static_cast<std::uint8_t>(std::stoi(value));
    } else {
      std::fprintf(stderr, "unknown option: %s\n", argv[index]);
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocking comes before the server is built because a new thread inherits the signal mask. With
  // the signals open on the server's thread, their default action would end the process before
  // sigwait could take them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  dovetun::testing::RelayServer server(options);
  std::printf("control=%u tunnel=%u public-tcp=%u public-udp=%u\n", server.ControlPort(),
              server.TunnelPort(), server.PublicTcpPort(), server.PublicUdpPort());
  // Piped output is held in a buffer, so without the flush a waiting parent process would not see
  // the ports.
  std::fflush(stdout);
  int received = 0;
  // Once a signal arrives, returning from main destroys the server.
  sigwait(&signals, &received);
  return 0;
}
