#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

// A desktop notification server of the test's own: owns org.freedesktop.Notifications on the
// session bus, on a thread of its own, and records every Notify call.
class FakeNotificationServer {
 public:
  struct Notice {
    std::string summary, body, desktopEntry;
  };

  FakeNotificationServer();
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  // Whether it owns the name; false when the bus is unreachable or the name is taken.
  bool Ready() const { return ready; }
  // Returns the next notice received, in order; none after timeout.
  std::optional<Notice> WaitNotice(std::chrono::milliseconds timeout);

  // Called on the server's thread.
  void Record(Notice notice);
  void NameOutcome(bool owned);

 private:
  std::mutex mu;
  std::condition_variable changed;
  std::optional<bool> nameOwned;
  bool ready = false;
  std::deque<Notice> notices;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
};
