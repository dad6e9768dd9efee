#pragma once

#include <glib.h>

#include <functional>
#include <thread>

namespace dovetun {

// A GLib main loop on a thread of its own, with its own main context made the thread's default
// while it runs: what GIO creates or subscribes to in start delivers its signals there.
// start runs on that thread before the loop, and finish after it; the constructor returns once
// start has returned, and the destructor once finish has.
class MainLoopThread {
 public:
  MainLoopThread(const std::function<void()>& start, std::function<void()> finish = {});
  ~MainLoopThread();
  MainLoopThread(const MainLoopThread&) = delete;
  MainLoopThread& operator=(const MainLoopThread&) = delete;

 private:
  GMainContext* context;
  GMainLoop* loop;
  std::thread thread;
};

}  // namespace dovetun
