// dovetun-tunnels: the tunnel configurations without the window, for machines without a desktop.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/descriptors.h"
#include "common/log.h"
#include "desktop/headless/commands.h"
#include "desktop/headless/program_arguments.h"
#include "common/stop_signal.h"

int main(int argc, char** argv) {
  dovetun::IgnoreBrokenPipes();
  dovetun::RaiseOpenFileLimit();
  int status = dovetun::RunCommandLine(dovetun::ProgramArguments(argc, argv));
  // Runs left behind after a stop, and requests still relaying, end with the process; exiting
  // without destructors keeps them from racing a teardown; the log's last lines go out first.
  dovetun::FlushLog(std::chrono::seconds(1));
  std::fflush(nullptr);
  dovetun::RestoreConsole();
  std::_Exit(status);
}
