#include "common/stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace dovetun {
namespace {

int wakeWrite = -1;

// Only what a signal handler may do: the waiting thread does the rest.
void onStopSignal(int) {
  int saved = errno;
  char byte = 1;
  (void)!write(wakeWrite, &byte, 1);
  errno = saved;
}

}  // namespace

ContextPtr StopOnSignal() {
  ContextPtr stop = Context::WithCancel(Context::Background());
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return stop;
  wakeWrite = ends[1];
  // A handler rather than blocked signals and sigwait: libraries (the web view's among them)
  // start threads of their own, whose signal masks are theirs.
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Cancelling from a thread of its own rather than the handler: Cancel takes locks.
  std::thread([stop, wakeRead = ends[0]] {
    char byte = 0;
    while (read(wakeRead, &byte, 1) < 0 && errno == EINTR) {
    }
    stop->Cancel();
  }).detach();
  return stop;
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace dovetun
