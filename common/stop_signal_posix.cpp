#include "common/stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

namespace dovetun {
namespace {

int wakeWrite = -1;

std::mutex reloadMu;  // guards reloadHook
std::function<void()> reloadHook;

// Only what a signal handler may do: the waiting thread does the rest.
void onStopSignal(int signal) {
  int saved = errno;
  auto byte = static_cast<char>(signal);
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
  sigaction(SIGHUP, &action, nullptr);
  // Cancelling from a thread of its own rather than the handler: Cancel takes locks.
  std::thread([stop, wakeRead = ends[0]] {
    for (;;) {
      char received = 0;
      ssize_t count = read(wakeRead, &received, 1);
      if (count < 0 && errno == EINTR) continue;
      if (count != 1) break;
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
