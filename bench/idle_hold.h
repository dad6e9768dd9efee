#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>

namespace dovetun::bench {

struct IdleOptions {
  sockaddr_in target{};
  int count = 5000;
  // The process whose memory and threads are read before and after; 0 for none.
  pid_t watch = 0;
  // Opening stops when this runs out, whatever the count.
  std::chrono::milliseconds limit{120000};
};

// Opens count connections one after another, each checked to echo, then checks that every one
// still echoes while all are open, reads the watched process's VmRSS and Threads, and closes
// them. Prints "opened=N echoed=M rss_before_kib=.. rss_after_kib=.. rss_per_connection_bytes=..
// threads_before=.. threads_max=.. threads_after=.. open_seconds=..". Returns the exit status.
int RunIdle(const IdleOptions& options);

}  // namespace dovetun::bench
