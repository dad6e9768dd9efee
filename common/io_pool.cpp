/*
 * Runs a fixed set of io_context loops, one thread each, and hands out their executors in
 * rotation; work guards keep idle loops running until the destructor stops them.
 */
#include "common/io_pool.h"

#include <algorithm>
#include <cstdlib>

namespace dovetun {

IoPool::IoPool(std::size_t threadCount) {
  threadCount = std::max<std::size_t>(threadCount, 1);
  for (std::size_t index = 0; index < threadCount; ++index) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*contexts.back()));
  }
  for (auto& context : contexts) {
    threads.emplace_back([raw = context.get()] { raw->run(); });
  }
}

IoPool::~IoPool() {
  // The guards still count as work, so joining before stop would block forever.
  for (auto& context : contexts) context->stop();
  for (auto& thread : threads) thread.join();
}

asio::any_io_executor IoPool::Next() {
  std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % contexts.size();
  return contexts[index]->get_executor();
}

namespace {

// One loop per hardware thread, two to four. DOVETUN_IO_THREADS (1 to 64) overrides the count.
std::size_t sharedLoopCount() {
  if (const char* setting = std::getenv("DOVETUN_IO_THREADS")) {
    char* end = nullptr;
    long count = std::strtol(setting, &end, 10);
    // Text such as "8x" or "65" falls through to the hardware count.
    if (end != setting && *end == '\0' && count >= 1 && count <= 64) {
      return static_cast<std::size_t>(count);
    }
  }
  // An unknown hardware count is 0, which becomes 2; 16 becomes 4.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

}  // namespace

IoPool& IoPool::Shared() {
  static IoPool pool(sharedLoopCount());
  return pool;
}

}  // namespace dovetun
