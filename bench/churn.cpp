/*
 * Measures how fast short connections can be opened, echoed and closed. Each worker thread runs
 * its own connections one after another and records into its own result, so no locking is needed.
 * Once all threads are joined, the results are merged, sorted and printed as a rate, two
 * percentiles and an error count.
 */
#include "bench/churn.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/blocking_socket.h"

namespace dovetun::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kIoTimeout{5000};

struct WorkerResult {
  std::vector<double> latenciesUs;
  int errors = 0;
};

void churnWorker(const ChurnOptions& options, Clock::time_point measureFrom,
                 Clock::time_point until, WorkerResult& result) {
  std::string payload(static_cast<std::size_t>(options.bytes), 'x');
  std::string echoed(payload.size(), '\0');
  for (;;) {
    Clock::time_point begin = Clock::now();
    if (begin >= until) break;
    // Decided by the start time: a connection begun in the warm-up is left out, errors included,
    // even if it ends after it.
    bool measured = begin >= measureFrom;
    int fd = ConnectBlocking(options.target, kIoTimeout);
    bool ok = fd >= 0 && WriteAll(fd, payload.data(), payload.size()) &&
              ReadExact(fd, echoed.data(), echoed.size()) && echoed == payload;
    if (fd >= 0) ::close(fd);
    if (!measured) continue;
    if (!ok) {
      ++result.errors;
      continue;
    }
    // The time covers connect, both transfers, the comparison and the close.
    std::chrono::duration<double, std::micro> took = Clock::now() - begin;
    result.latenciesUs.push_back(took.count());
  }
}

// Expects ascending values and picks the nearest rank: with 10 values, 0.50 gives 0.5 * 9 + 0.5 =
// 5, so index 5, and 0.99 gives 9.41, so index 9. No values give 0.
double percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int RunChurn(const ChurnOptions& options) {
  Clock::time_point start = Clock::now();
  Clock::time_point measureFrom = start + options.warmup;
  Clock::time_point until = measureFrom + options.duration;
  // Sized before any thread starts and never resized, as the workers hold references to the
  // elements.
  std::vector<WorkerResult> results(static_cast<std::size_t>(options.workers));
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&options, measureFrom, until, &result] {
      churnWorker(options, measureFrom, until, result);
    });
  }
  for (auto& thread : threads) thread.join();
  // Connections still open at the deadline finish after it; count the time they took.
  std::chrono::duration<double> elapsed = Clock::now() - measureFrom;

  std::vector<double> latencies;
  int errors = 0;
  for (auto& result : results) {
    latencies.insert(latencies.end(), result.latenciesUs.begin(), result.latenciesUs.end());
    errors += result.errors;
  }
  std::sort(latencies.begin(), latencies.end());
  double seconds = elapsed.count();
  std::printf("connections=%zu seconds=%.2f per_second=%.0f p50_us=%.0f p99_us=%.0f errors=%d\n",
              latencies.size(), seconds, static_cast<double>(latencies.size()) / seconds,
              percentile(latencies, 0.50), percentile(latencies, 0.99), errors);
  return 0;
}

}  // namespace dovetun::bench
