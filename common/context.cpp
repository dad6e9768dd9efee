/*
 * Cancellation is a one-way flag under a mutex, with callbacks kept by id until Cancel takes them
 * all or their Registration removes them. A child hangs on its parent only through such a
 * callback: the callback holds the child weakly and the child owns the registration, so a dropped
 * child unlinks itself.
 */
#include "common/context.h"

#include <utility>
#include <vector>

namespace dovetun {

Context::Registration::Registration(std::weak_ptr<Context> context, std::uint64_t id)
    : owner(std::move(context)), callbackId(id) {}

// Ids start at 1, so 0 marks an empty registration; the moved-from one must not unregister the
// callback.
Context::Registration::Registration(Registration&& other) noexcept
    : owner(std::move(other.owner)), callbackId(std::exchange(other.callbackId, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The callback held so far is unregistered first, or it would stay in its context with no
    // handle left to remove it.
    Reset();
    owner = std::move(other.owner);
    callbackId = std::exchange(other.callbackId, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (callbackId == 0) return;
  if (auto context = owner.lock()) context->unregister(callbackId);
  owner.reset();
  callbackId = 0;
}

ContextPtr Context::Background() { return ContextPtr(new Context()); }

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr child(new Context());
  std::weak_ptr<Context> weakChild = child;
  // The child does not keep the parent alive; a parent destroyed without Cancel leaves the child
  // running.
  child->parentRegistration = parent->OnDone([weakChild] {
    if (auto strongChild = weakChild.lock()) strongChild->Cancel();
  });
  return child;
}

Context::~Context() = default;

void Context::Cancel() {
  std::map<std::uint64_t, std::function<void()>> toCall;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    // Emptying the map in the same locked step that sets done means each callback is called at
    // most once, and a concurrent OnDone either got in before or sees done.
    toCall.swap(callbacks);
  }
  doneChanged.notify_all();
  // Callbacks run outside the lock, so they may cancel children or register anew.
  for (auto& [id, callback] : toCall) callback();
}

bool Context::IsDone() const {
  std::lock_guard lock(mu);
  return done;
}

bool Context::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu);
  return doneChanged.wait_for(lock, timeout, [this] { return done; });
}

Context::Registration Context::OnDone(std::function<void()> callback) {
  {
    std::lock_guard lock(mu);
    if (!done) {
      std::uint64_t id = nextId++;
      callbacks.emplace(id, std::move(callback));
      return Registration(weak_from_this(), id);
    }
  }
  // Called after the lock is released, so the callback may use this context.
  callback();
  return Registration();
}

void Context::unregister(std::uint64_t id) {
  std::lock_guard lock(mu);
  callbacks.erase(id);
}

}  // namespace dovetun
