#include "common/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace dovetun {
namespace {

// Counting the open files reads a directory of them, so it happens only every so many requests
// and whenever the estimate comes near the limit.
constexpr int kTakesBetweenCounts = 256;

std::atomic<long> held{0};

struct Budget {
  std::mutex mu;
  long others = -1;  // descriptors not held through leases, as last counted
  long limit = 0;    // the limit on open files, as last read with the count
  int takesSinceCount = 0;
  DescriptorUse last;
};

Budget& budget() {
  static Budget* shared = new Budget;
  return *shared;
}

long countOpenFiles() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (!directory) return -1;
  long count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count - 1;  // the directory's own descriptor
}

long openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<long>(limit.rlim_cur);
}

// Kept free for the program itself; under a low limit the floor of 64 would leave nothing to
// serve with.
long reserveFor(long limit) { return std::min(std::clamp(limit / 8, 64L, 1024L), limit / 4); }

}  // namespace

DescriptorLease& DescriptorLease::operator=(DescriptorLease&& other) noexcept {
  if (this != &other) {
    Release();
    count = other.count;
    other.count = 0;
  }
  return *this;
}

void DescriptorLease::Release() {
  if (count > 0) held.fetch_sub(count, std::memory_order_relaxed);
  count = 0;
}

std::optional<DescriptorLease> TakeDescriptors(int count) {
  Budget& state = budget();
  std::lock_guard lock(state.mu);
  auto fits = [&] {
    return state.limit == 0 || state.others + held.load(std::memory_order_relaxed) + count <=
                                   state.limit - reserveFor(state.limit);
  };
  if (state.others < 0 || ++state.takesSinceCount >= kTakesBetweenCounts || !fits()) {
    // The limit is read with the count, so a request costs no system call of its own. Leased
    // descriptors not yet opened make the others' count a little low; the reserve absorbs that.
    state.limit = openFileLimit();
    long open = countOpenFiles();
    if (open >= 0) state.others = std::max(0L, open - held.load(std::memory_order_relaxed));
    state.takesSinceCount = 0;
  }
  if (state.limit == 0) {
    held.fetch_add(count, std::memory_order_relaxed);
    return DescriptorLease(count);
  }
  state.last = {state.others + held.load(std::memory_order_relaxed), state.limit,
                reserveFor(state.limit)};
  if (!fits()) return std::nullopt;
  held.fetch_add(count, std::memory_order_relaxed);
  return DescriptorLease(count);
}

DescriptorUse LastDescriptorUse() {
  Budget& state = budget();
  std::lock_guard lock(state.mu);
  return state.last;
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace dovetun
