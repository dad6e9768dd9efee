#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace dovetun {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// A cancellable context. Cancel ends it once (later calls do nothing) and ends every context
// derived from it. Tasks can ask whether it has ended, wait for it, or be called back when it
// ends. Thread-safe.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // Unregisters its callback when destroyed or reset. A callback that a concurrent Cancel has
  // already taken may still run, so callbacks hold shared ownership of what they touch.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    Registration(std::weak_ptr<Context> context, std::uint64_t id);
    std::weak_ptr<Context> owner;
    std::uint64_t callbackId = 0;
  };

  // Returns a context that no one cancels unless its Cancel is called.
  static ContextPtr Background();
  // Returns a child of parent: it ends when parent ends or when its own Cancel is called.
  static ContextPtr WithCancel(const ContextPtr& parent);

  ~Context();

  void Cancel();
  bool IsDone() const;
  // Waits at most timeout; returns whether the context has ended.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  // Calls callback once when the context ends, on the cancelling thread; at once, on this
  // thread, if it has already ended. Keep the registration while the callback may run.
  [[nodiscard]] Registration OnDone(std::function<void()> callback);

 private:
  Context() = default;
  void unregister(std::uint64_t id);

  mutable std::mutex mu;
  mutable std::condition_variable doneChanged;
  bool done = false;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  Registration parentRegistration;
};

}  // namespace dovetun
