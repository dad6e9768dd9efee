/*
 * Measures what idle connections cost a watched process. Connections are opened one by one, each
 * proved by an echo, and kept open together. The process's figures are read before the first one
 * and again while all are still held, and the memory difference is shared out among them.
 */
#include "bench/idle_hold.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/blocking_socket.h"

namespace dovetun::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kIoTimeout{5000};
constexpr int kSampleEvery = 250;

struct ProcessStatus {
  long rssKib = 0;
  long threads = 0;
};

// Leaves the figures at 0 for pid 0 or when the status file cannot be opened.
ProcessStatus readStatus(pid_t pid) {
  ProcessStatus status;
  if (pid == 0) return status;
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (file >> key) {
    if (key == "VmRSS:") file >> status.rssKib;
    if (key == "Threads:") file >> status.threads;
    // Skips the rest of the line, such as the unit after VmRSS, so that the next word read is a
    // key.
    file.ignore(1 << 12, '\n');
  }
  return status;
}

// Sends a probe and expects it back unchanged.
bool echoes(int fd, int serial) {
  std::string probe = "probe " + std::to_string(serial);
  // Serial 12 gives "probe 12" and eight dots. Even a ten-digit serial fits in 16 bytes, so none
  // is cut short.
  probe.resize(16, '.');
  std::string back(probe.size(), '\0');
  return WriteAll(fd, probe.data(), probe.size()) && ReadExact(fd, back.data(), back.size()) &&
         back == probe;
}

}  // namespace

int RunIdle(const IdleOptions& options) {
  ProcessStatus before = readStatus(options.watch);
  long threadsMax = before.threads;
  std::vector<int> connections;
  connections.reserve(static_cast<std::size_t>(options.count));
  Clock::time_point start = Clock::now();
  Clock::time_point until = start + options.limit;
  int failures = 0;
  // Failures are counted over the whole run, not in a row, so a dead target ends the loop after
  // 100.
  while (static_cast<int>(connections.size()) < options.count && Clock::now() < until &&
         failures < 100) {
    int fd = ConnectBlocking(options.target, kIoTimeout);
    if (fd < 0 || !echoes(fd, static_cast<int>(connections.size()))) {
      if (fd >= 0) ::close(fd);
      ++failures;
      continue;
    }
    connections.push_back(fd);
    if (connections.size() % kSampleEvery == 0) {
      threadsMax = std::max(threadsMax, readStatus(options.watch).threads);
    }
  }
  std::chrono::duration<double> opening = Clock::now() - start;

  int echoed = 0;
  for (std::size_t index = 0; index < connections.size(); ++index) {
    // The index equals the serial used at opening, so each connection gets its first probe again.
    if (echoes(connections[index], static_cast<int>(index))) ++echoed;
  }
  // Must come before the closes, or the memory of the held connections could already be released.
  ProcessStatus after = readStatus(options.watch);
  threadsMax = std::max(threadsMax, after.threads);
  for (int fd : connections) ::close(fd);

  // Growth from 10000 to 30000 KiB over 5000 connections gives 20000 * 1024 / 5000 = 4096 bytes
  // each.
  long perConnection = connections.empty() ? 0
                                           : (after.rssKib - before.rssKib) * 1024 /
                                                 static_cast<long>(connections.size());
  std::printf(
      "opened=%zu echoed=%d rss_before_kib=%ld rss_after_kib=%ld rss_per_connection_bytes=%ld "
      "threads_before=%ld threads_max=%ld threads_after=%ld open_seconds=%.2f\n",
      connections.size(), echoed, before.rssKib, after.rssKib, perConnection, before.threads,
      threadsMax, after.threads, opening.count());
  return 0;
}

}  // namespace dovetun::bench
