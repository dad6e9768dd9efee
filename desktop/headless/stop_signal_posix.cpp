#include "desktop/headless/stop_signal.h"

#include <pthread.h>

#include <csignal>
#include <thread>

namespace dovetun {

ContextPtr StopOnSignal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ContextPtr stop = Context::WithCancel(Context::Background());
  // Cancelling from a thread of its own rather than a handler: Cancel takes locks.
  std::thread([stop, signals] {
    int received = 0;
    sigwait(&signals, &received);
    stop->Cancel();
  }).detach();
  return stop;
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace dovetun
