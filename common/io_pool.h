#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace dovetun {

// A few single-threaded event loops, each on a thread of its own. Everything that belongs to one
// connection (its socket, its tasks) lives on one loop, so it needs no locking.
class IoPool {
 public:
  explicit IoPool(std::size_t threadCount);
  // Stops every loop and joins its thread; tasks still pending are destroyed unfinished.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Returns the executor of the next loop, round-robin.
  asio::any_io_executor Next();

  // The process-wide pool: two to four loops, depending on the hardware threads.
  static IoPool& Shared();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<WorkGuard> guards;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
};

}  // namespace dovetun
