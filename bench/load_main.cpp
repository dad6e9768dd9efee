// Load tool for bench/tunnel_bench.sh. Commands:
//   echo [--host 127.0.0.1] [--port 0]        an echo service; prints "port=N"
//   churn --target HOST:PORT [--workers 1] [--seconds 3] [--warmup 0.5] [--bytes 100]
//   idle --target HOST:PORT [--count 5000] [--watch PID] [--limit 120]
// Results are printed as one line of key=value pairs.
#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/blocking_socket.h"
#include "bench/churn.h"
#include "bench/echo_service.h"
#include "bench/idle_hold.h"

namespace {

using Options = std::map<std::string, std::string>;

std::chrono::milliseconds seconds(const std::string& text) {
  return std::chrono::milliseconds(static_cast<long>(std::stod(text) * 1000));
}

// Raises the descriptor limit to its hard limit: the idle test holds thousands of connections.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int usage() {
  std::fprintf(stderr, "usage: bench-load echo|churn|idle [--name value]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc - 2) % 2 != 0) return usage();
  std::string command = argv[1];
  Options options;
  for (int index = 2; index + 1 < argc; index += 2) options[argv[index]] = argv[index + 1];
  auto option = [&options](const std::string& name, const std::string& fallback) {
    auto found = options.find(name);
    return found == options.end() ? fallback : found->second;
  };
  raiseDescriptorLimit();

  try {
    if (command == "echo") {
      return dovetun::bench::RunEchoService(
          option("--host", "127.0.0.1"),
          static_cast<unsigned short>(std::stoi(option("--port", "0"))));
    }
    auto target = dovetun::bench::ParseIPv4(option("--target", ""));
    if (!target) return usage();
    if (command == "churn") {
      dovetun::bench::ChurnOptions churn;
      churn.target = *target;
      churn.workers = std::stoi(option("--workers", "1"));
      churn.duration = seconds(option("--seconds", "3"));
      churn.warmup = seconds(option("--warmup", "0.5"));
      churn.bytes = std::stoi(option("--bytes", "100"));
      return dovetun::bench::RunChurn(churn);
    }
    if (command == "idle") {
      dovetun::bench::IdleOptions idle;
      idle.target = *target;
      idle.count = std::stoi(option("--count", "5000"));
      idle.watch = static_cast<pid_t>(std::stoi(option("--watch", "0")));
      idle.limit = seconds(option("--limit", "120"));
      return dovetun::bench::RunIdle(idle);
    }
  } catch (const std::exception& exception) {
    std::fprintf(stderr, "bench-load: %s\n", exception.what());
    return 1;
  }
  return usage();
}
