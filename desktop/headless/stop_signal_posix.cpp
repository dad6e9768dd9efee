#include "desktop/headless/stop_signal.h"

#include <pthread.h>

#include <csignal>
#include <mutex>
#include <thread>

namespace dovetun {

namespace {

std::mutex reloadMu;  // guards reloadHook
std::function<void()> reloadHook;

}  // namespace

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
    for (;;) {
      int received = 0;
      sigwait(&signals, &received);
      std::function<void()> hook;
      {
        std::lock_guard lock(reloadMu);
        hook = reloadHook;
      }
      // A hang-up stops, as the others do, unless a run follows its file: then it reads it again.
      if (received != SIGHUP || !hook) break;
      hook();
    }
    stop->Cancel();
  }).detach();
  return stop;
}

void OnReloadSignal(std::function<void()> hook) {
  std::lock_guard lock(reloadMu);
  reloadHook = std::move(hook);
}

std::string_view StopWords() { return "SIGINT (Ctrl+C) or SIGTERM"; }

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace dovetun
