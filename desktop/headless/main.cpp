// dovetun-tunnels: the tunnel configurations without the window, for machines without a desktop.
#include <cstdio>
#include <cstdlib>

#include "desktop/headless/commands.h"
#include "desktop/headless/program_arguments.h"

int main(int argc, char** argv) {
  int status = dovetun::RunCommandLine(dovetun::ProgramArguments(argc, argv));
  // Runs left behind after a stop, and requests still relaying, end with the process; exiting
  // without destructors keeps them from racing a teardown.
  std::fflush(nullptr);
  std::_Exit(status);
}
