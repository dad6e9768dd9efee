// Runs one tunnel client until its run ends. Options (each a text, empty when left out):
//   --server-addr --tunnel-addr --local-addr --subdomain --proto --proxy-port --auth
// Log lines go to standard error, and with DOVETUN_DRIVER_LOG_FILE set also to that file, kept as
// a configuration's log file is (for the benchmark of that cost). When the run fails, its error
// text is the last line and the exit status is 1; SIGINT or SIGTERM stops the run and the exit
// status is 0.
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "client/client.h"
#include "common/descriptors.h"
#include "common/log.h"
#include "desktop/logs/log_file.h"

namespace {

[[noreturn]] void exitNow(int status) {
  // Requests may still be relaying on the pool's threads; end the process without tearing
  // them down, once the log's last lines are out.
  dovetun::FlushLog(std::chrono::seconds(1));
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  dovetun::RaiseOpenFileLimit();
  dovetun::ClientFields fields;
  const std::map<std::string_view, std::string*> options = {
      {"--server-addr", &fields.serverAddr},
      {"--tunnel-addr", &fields.tunnelAddr},
      {"--local-addr", &fields.localAddr},
      {"--subdomain", &fields.subdomain},
      {"--proto", &fields.proto},
      {"--proxy-port", &fields.proxyPort},
      {"--auth", &fields.auth},
  };
  for (int index = 1; index < argc; ++index) {
    std::string_view argument = argv[index];
    std::string_view value;
    bool hasValue = false;
    if (std::size_t equals = argument.find('='); equals != std::string_view::npos) {
      value = argument.substr(equals + 1);
      argument = argument.substr(0, equals);
      hasValue = true;
    }
    auto option = options.find(argument);
    if (option == options.end()) {
      std::fprintf(stderr, "unknown option: %s\n", argv[index]);
      return 2;
    }
    if (!hasValue) {
      if (index + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", argv[index]);
        return 2;
      }
      value = argv[++index];
    }
    *option->second = std::string(value);
  }

  // Signals are taken by one thread with sigwait, so cancelling happens outside a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto context = dovetun::Context::WithCancel(dovetun::Context::Background());
  std::thread([context, signals] {
    int received = 0;
    sigwait(&signals, &received);
    context->Cancel();
  }).detach();

  if (const char* logFile = std::getenv("DOVETUN_DRIVER_LOG_FILE"); logFile && *logFile) {
    fields.logCopy = std::make_shared<dovetun::LogFile>(logFile);
  }
  dovetun::Client client(std::move(fields));
  auto result = client.Start(context);
  dovetun::FlushLog(std::chrono::seconds(1));
  if (context->IsDone()) exitNow(0);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().Text().c_str());
    exitNow(1);
  }
  exitNow(0);
}
