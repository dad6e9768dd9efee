#include "desktop/network/main_loop_thread_linux.h"

#include <future>
#include <utility>

namespace dovetun {

MainLoopThread::MainLoopThread(const std::function<void()>& start, std::function<void()> finish)
    : context(g_main_context_new()), loop(g_main_loop_new(context, FALSE)) {
  std::promise<void> started;
  auto ready = started.get_future();
  // The promise goes with the thread, which may still be inside set_value when the wait ends.
  thread = std::thread(
      [this, &start, started = std::move(started), finish = std::move(finish)]() mutable {
        g_main_context_push_thread_default(context);
        start();
        started.set_value();
        g_main_loop_run(loop);
        if (finish) finish();
        g_main_context_pop_thread_default(context);
      });
  ready.wait();
}

MainLoopThread::~MainLoopThread() {
  // A queued source rather than g_main_context_invoke, which may call at once, before the loop
  // runs, and so be lost.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(quit, context);
  g_source_unref(quit);
  thread.join();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

}  // namespace dovetun
